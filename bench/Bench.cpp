// sorvane_bench: drives the real viewer and Options windows headless over
// pictures it makes itself (or a folder of the user's photos) and prints one
// table of medians, each next to the baseline it is judged against, measured
// in the same run. Figures only: nothing here fails because a machine is slow.

#include "app/State.h"
#include "bench/Corpus.h"
#include "bench/Probe.h"
#include "bench/Table.h"
#include "bench/Screen.h"
#include "files/FileCopy.h"
#include "files/FolderListing.h"
#include "files/Settings.h"
#include "options/Form2.h"
#include "pictures/PictureFile.h"
#include "pictures/PictureScheduler.h"
#include "run/FolderReads.h"
#include "tests/support/HostilePictures.h"
#include "toolkit/Application.h"
#include "toolkit/Form.h"
#include "toolkit/MsgBox.h"
#include "toolkit/PictureBox.h"
#include "viewer/Form1.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using bench::Fixed;
using bench::Median;
using bench::PictureKind;
using bench::PrintTable;
using bench::Role;
using bench::TimeMs;
using toolkit::Forms;

namespace {

// --- the run's settings -------------------------------------------------------

struct Options {
    // Caps copies, lookMs and maxFiles in ParseArgs, asks for three listing rounds in place of
    // eleven, and keeps PrintResults from judging a target.
    bool quick = false;
    int copies = 11;      // one more than the ten steps a series needs at least
    int lookMs = 500;     // how long the user looks before "Next" with read-ahead
    int maxFiles = 30;    // of a folder of the user's photos
    std::string userFolder;
    std::string only; // kinds whose name holds this text; all when empty
    bool screen = false;  // the real program on a virtual X server instead
    std::string program;  // for --screen
};

void Usage(std::FILE* to)
{
    std::fprintf(to,
                 "usage: sorvane_bench [--quick] [--copies N] [--look MS] [--max-files N] [--only TEXT] [FOLDER]\n"
                 "       sorvane_bench --screen [--quick] [--look MS] [--program PATH] [--only TEXT]\n"
                 "  FOLDER       also step through (at most --max-files of) your own photos there;\n"
                 "               they are only read, sorted copies go to the benchmark's temp folder\n"
                 "  --quick      tiny pictures and few steps: checks that everything runs\n"
                 "  --copies N   files per picture kind (default 11)\n"
                 "  --look MS    the look before \"Next\" with read-ahead on (default 500)\n"
                 "  --only TEXT  only the picture kinds whose name holds TEXT (e.g. 9000, PNG)\n"
                 "  --screen     run the real program in Xvfb with openbox and time each key to its\n"
                 "               picture in the X server's pixels\n"
                 "  --program P  the program for --screen (default: sorvane beside the bench folder)\n"
                 "The temp folder is made under $TMPDIR (else /tmp) and removed at the end.\n");
}

// Reads the arguments from left to right into an Options. Nothing comes back for an unknown
// option, for a number that is missing or not above 0, and for --only or --program as the last
// argument, since without a value these fall through to the test for a leading dash; main then
// prints the usage and ends with 2. Of several folders the last one counts.
std::optional<Options> ParseArgs(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the value and moves i past it. Text that is no number reads
        // as 0 in atoi and is refused like "0" or "-3".
        auto number = [&](int& into) {
            if (i + 1 >= argc)
                return false;
            into = std::atoi(argv[++i]);
            return into > 0;
        };
        int* value = a == "--copies" ? &o.copies : a == "--look" ? &o.lookMs : a == "--max-files" ? &o.maxFiles : nullptr;
        if (value) {
            if (!number(*value))
                return std::nullopt;
        } else if (a == "--quick")
            o.quick = true;
        else if (a == "--only" && i + 1 < argc)
            o.only = argv[++i];
        else if (a == "--screen")
            o.screen = true;
        else if (a == "--program" && i + 1 < argc)
            o.program = argv[++i];
        else if (a == "-h" || a == "--help") {
            Usage(stdout);
            std::exit(0);
        } else if (!a.empty() && a[0] == '-')
            return std::nullopt;
        else
            o.userFolder = a;
    }
    // The caps come after the loop, so --quick works the same before or after the other options:
    // "--copies 20 --quick" gives 3, "--quick --copies 2" stays at 2.
    if (o.quick) {
        o.copies = std::min(o.copies, 3);
        o.lookMs = std::min(o.lookMs, 50);
        o.maxFiles = std::min(o.maxFiles, 3);
    }
    // Two files are the least that work: a sorting click and a read-ahead step both need a next
    // picture to go to. With "--copies 1" the count becomes 2.
    o.copies = std::max(o.copies, 2);
    return o;
}

// --- the temp folder, removed at the end, also on Ctrl-C ------------------------

char g_root[4096];
// Read by the signal handler, hence volatile. main sets it after the fork and puts it back to 0
// once the child is waited for, so the handler does not signal a process number that may by then
// belong to another process.
volatile pid_t g_writer = 0; // the child writing the pictures, while it runs

// Ends the run on SIGINT or SIGTERM without returning, so no destructor runs and TempRoot cannot
// remove the folder. A child turned into rm does it instead, from the path kept in g_root.
void RemoveRootOnSignal(int sig)
{
    // Only async-signal-safe calls here. The writer goes first, or it would
    // write on into the folder being removed.
    if (g_writer > 0) {
        // Only a positive number may get here: kill with -1, which a failed fork leaves in
        // g_writer, would go to every process the user may signal.
        kill(g_writer, SIGKILL);
        waitpid(g_writer, nullptr, 0);
    }
    const pid_t child = fork();
    if (child == 0) {
        execl("/bin/rm", "rm", "-rf", "--", g_root, static_cast<char*>(nullptr));
        _exit(127);
    }
    if (child > 0)
        waitpid(child, nullptr, 0);
    // The status a shell gives for a death by signal: SIGINT is 2, so Ctrl-C ends with 130.
    _exit(128 + sig);
}

// Owns the temp folder for the length of main. Errors in removing it go into ec and are dropped,
// since a destructor must not throw; an empty path, from a failed MakeRoot, removes nothing.
struct TempRoot {
    std::string path;
    ~TempRoot()
    {
        std::error_code ec;
        if (!path.empty())
            fs::remove_all(path, ec);
    }
};

// Makes the folder and returns its path, or an empty string when mkdtemp fails. mkdtemp writes the
// unique name over the six X's in place. The handlers are set only after g_root holds the path, or
// a signal could start rm without a folder to remove.
std::string MakeRoot()
{
    std::string templ = (fs::temp_directory_path() / "sorvane-bench-XXXXXX").string();
    if (!mkdtemp(templ.data()))
        return {};
    std::snprintf(g_root, sizeof g_root, "%s", templ.c_str());
    std::signal(SIGINT, RemoveRootOnSignal);
    std::signal(SIGTERM, RemoveRootOnSignal);
    return templ;
}

// --- things that went wrong, reported under the table ----------------------------

std::vector<std::string> g_problems;

// The cap keeps a run where every step goes wrong from flooding the report: the first 50 are kept
// and later ones dropped.
void Problem(const std::string& what)
{
    if (g_problems.size() < 50)
        g_problems.push_back(what);
}

// --- driving the program ------------------------------------------------------

void ProcessEvents()
{
    // Posted events are sent first, then whatever the event loop has ready. Neither call waits for
    // more, so work still running on another thread is not waited for here.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// The folders asked for answer off the window's thread: until they have, and
// the lists show them.
void WaitForFolders()
{
    // While reads are under way, or when there is no Options window to ask, the count of reads
    // alone decides. Once it is 0 and the window exists, File1 and Dir1 must have taken in their
    // results too.
    auto settled = [] {
        if (run::FolderReadsUnderWay() > 0 || !Forms::Exists<Form2>())
            return run::FolderReadsUnderWay() == 0;
        const Form2& options = Forms::Get<Form2>();
        return !options.File1.Reading() && !options.Dir1.Reading();
    };
    while (!settled())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::processEvents();
}

// The user looks at the picture: the event loop runs, as it would.
void Look(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Session {
    std::string folder;
    std::string pattern;
    std::string destination;
    bool autoSize = false;
    // Set on the shared scheduler at each StartProgram, off as well as on, so that a series is not
    // run with the setting of the one before.
    bool readAhead = false;
};

// Starts the program as main does, then fills the Options window as a user would.
Form1& StartProgram(const Session& s)
{
    pictures::PictureScheduler::Shared().SetReadAhead(s.readAhead);
    Form1& viewer = Forms::Get<Form1>();
    viewer.Show();
    ProcessEvents();
    Form2& options = Forms::Get<Form2>();
    // The pattern goes in before the folder, so that the read the folder starts is already under
    // this pattern.
    options.Text2.SetText(s.pattern);
    options.Text1.SetText(s.folder);
    options.TextMove[0].SetText(s.destination);
    options.TextMoveName[0].SetText("Keep");
    options.Check45.SetValue(s.autoSize ? 1 : 0);
    WaitForFolders();
    ProcessEvents();
    // Decoding still going on would run into the first timed step and its memory figures.
    pictures::testing::WaitUntilIdle();
    PictureIndex = -1;
    if (options.File1.Path() != s.folder)
        Problem("the file list did not take the folder " + s.folder);
    return viewer;
}

// Takes the program down so that the next StartProgram begins anew. Running decodes finish before
// the windows go, and the list is reset last, once no window shows it. A Form1 reference from
// StartProgram must not be used after this.
void StopProgram()
{
    pictures::testing::WaitUntilIdle();
    Forms::UnloadAll();
    ProcessEvents();
    ResetState();
}

// A step's pixels may come after it, from the event loop.
void WaitForPixels(const Form1& viewer)
{
    while (toolkit::testing::LoadPending(viewer.Picture1))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

// Each step must show the next file, and show it.
void CheckShown(const Form1& viewer, const std::string& expected, const char* series)
{
    WaitForPixels(viewer);
    if (viewer.Picture1.Tag() != expected)
        Problem(std::string(series) + ": showed " + viewer.Picture1.Tag() + " instead of " + expected);
    else if (!viewer.Picture1.PrintedText().empty())
        Problem(std::string(series) + ": " + viewer.Picture1.PrintedText());
}

// Times one step in ms. When the step throws, the exception becomes a Problem and NaN is returned,
// so the run goes on and the series still has one entry for each step.
template <class Step> double TimedStep(Step step, const char* series)
{
    double ms = std::nan("");
    try {
        // A step's pixels may come after it: the time runs until they are in.
        ms = TimeMs([&] {
            step();
            WaitForPixels(Forms::Get<Form1>());
        });
    } catch (const std::exception& e) {
        Problem(std::string(series) + ": " + e.what());
    }
    return ms;
}

// Peak above what the series started from, in MB: the whole process tree,
// this process and its decoder helpers, sampled as it goes.
struct PeakMeter {
    // NaN until Start. This is the level the peak is measured from, read after StartProgram in
    // each series so that the windows and the folder's list do not count.
    double idleMb = std::nan("");
    std::unique_ptr<bench::TreeSampler> sampler;
    void Start()
    {
        bench::RestartPeak();
        idleMb = bench::TreeMb(int(::getpid()));
        sampler = std::make_unique<bench::TreeSampler>(int(::getpid()));
    }
    // Takes the higher of the sampler's peak and a reading made now, in case memory grew after the
    // last sample. With 80 MB idle, a sampled peak of 130 and 110 now, the result is 50; a fall
    // below idle gives 0, and without Start it is NaN.
    double AboveIdleMb() const
    {
        if (!sampler)
            return std::nan("");
        return std::max(0.0, std::max(sampler->Peak(), bench::TreeMb(int(::getpid()))) - idleMb);
    }
};

// --- the measurements -----------------------------------------------------------

struct KindResult {
    PictureKind kind;
    double fileMb = 0;
    std::string layout;
    // Times in ms that Median reduces later. Steps gives one entry a file; decode leaves out a
    // file it cannot read, and click, bare and copyFile have one fewer, as the last file has no
    // next one.
    std::vector<double> decode, normal, normalPaint, autoSize, autoPaint, click, bare, copyFile;
    std::vector<double> aheadNormal, aheadAuto, clipDecode, scaleDecode;
    std::vector<double> normalFull, autoFull; // a step until its full picture is on show
    double normalPeak = std::nan(""), autoPeak = std::nan("");
    double aheadNormalPeak = std::nan(""), aheadAutoPeak = std::nan("");
    double idleMb = std::nan("");
    // Inner size of the picture box in pixels, kept by Steps and used by DecodeParts as the size
    // to decode for.
    QSize normalBox, autoBox;
};

// Qt's full decode. Unrotated, so that a rotated picture's row is judged
// against the decode alone, not the turn of the whole picture.
void FullDecodes(KindResult& r)
{
    for (const std::string& path : r.kind.files) {
        QImage image;
        // Qt reads neither HEIC nor RAW: their whole decode is ours.
        const bool ours = r.kind.format == PictureKind::Format::Heic || r.kind.format == PictureKind::Format::Dng;
        const double ms = TimeMs([&] {
            if (ours) {
                image = pictures::LoadPictureFile(path).image;
                return;
            }
            QImageReader reader(QFile::decodeName(QByteArray::fromStdString(path)));
            reader.setAutoTransform(false);
            image = reader.read();
        });
        // A failed read is reported and its time left out, as a quick failure would pull the
        // baseline down and make each ratio look worse.
        if (image.isNull())
            Problem((ours ? "cannot load " : "Qt's reader cannot read ") + path);
        else
            r.decode.push_back(ms);
    }
}

// Steps through the whole kind once with read-ahead off, one NewPicture a file, and files the
// times under normal or auto-size. Peak and box are read before StopProgram, which takes the
// windows away.
void Steps(KindResult& r, const std::string& dest, bool autoSize)
{
    const char* series = autoSize ? "auto-size steps" : "normal steps";
    Form1& viewer = StartProgram({r.kind.folder, r.kind.pattern, dest, autoSize, false});
    PeakMeter peak;
    peak.Start();
    r.idleMb = peak.idleMb;
    auto& steps = autoSize ? r.autoSize : r.normal;
    auto& paints = autoSize ? r.autoPaint : r.normalPaint;
    for (const std::string& path : r.kind.files) {
        steps.push_back(TimedStep([&] { viewer.NewPicture(); }, series));
        paints.push_back(TimeMs(ProcessEvents)); // the repaint the step asked for
        // The full picture's time is a sum: with a step of 20 ms, 5 ms of paint and 60 ms until
        // the decoder is idle and its events are handled, 85 ms go into the series.
        if (r.kind.progressive) // a coarse picture came first; the full one comes through the event loop
            (autoSize ? r.autoFull : r.normalFull)
                .push_back(steps.back() + paints.back() + TimeMs([] {
                               pictures::testing::WaitUntilIdle();
                               ProcessEvents();
                           }));
        // Checked after the times are taken, since the check itself may run the event loop.
        CheckShown(viewer, path, series);
    }
    (autoSize ? r.autoPeak : r.normalPeak) = peak.AboveIdleMb();
    (autoSize ? r.autoBox : r.normalBox) = QSize(viewer.Picture1.InnerWidthPixels(), viewer.Picture1.InnerHeightPixels());
    StopProgram();
}

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Sorting clicks, each next to a bare copy and the program's own copy of the
// same file, so that the three see the same disk at the same moment.
void Sorting(KindResult& r, const std::string& destRoot)
{
    const std::string clicks = destRoot + "/click", bare = destRoot + "/bare", copies = destRoot + "/copyfile";
    for (const auto& d : {clicks, bare, copies})
        fs::create_directories(d);
    Form1& viewer = StartProgram({r.kind.folder, r.kind.pattern, clicks, false, false});
    viewer.NewPicture();
    ProcessEvents();
    CheckShown(viewer, r.kind.files.front(), "sorting");
    // Stops one short of the end: each click must lead on to the next file, which the check below
    // compares. Eleven files give ten rounds.
    for (std::size_t i = 0; i + 1 < r.kind.files.size(); ++i) {
        const std::string& source = r.kind.files[i];
        const std::string name = NameOf(source);
        // The three take turns at going first: a flush just before can slow the next one.
        auto bareCopy = [&] {
            bool ok = true;
            r.bare.push_back(TimeMs([&] { ok = bench::BareCopy(source, bare + "/" + name); }));
            if (!ok)
                Problem("bare copy of " + source + " failed");
        };
        auto programCopy = [&] {
            bool ok = true;
            r.copyFile.push_back(TimeMs([&] { ok = files::CopyFile(source, copies + "/" + name).ok(); }));
            if (!ok)
                Problem("CopyFile of " + source + " failed");
        };
        // The copy runs on the sorting worker: the click is timed to the next
        // picture, and the copy is let finish before anything else is timed.
        auto click = [&] {
            r.click.push_back(TimedStep([&] { viewer.Command1[0].Press(); }, "sorting"));
            // The wait is given up after 10 seconds, so that a sort that does not end cannot hang
            // the run here.
            const auto started = std::chrono::steady_clock::now();
            while (viewer.SortsUnderWay() > 0 && std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
                ProcessEvents();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        // Rounds 0, 1 and 2 start with the bare copy, the program's copy and the click in turn,
        // then it begins again; over ten rounds they go first 4, 3 and 3 times.
        switch (i % 3) {
        case 0: bareCopy(); programCopy(); click(); break;
        case 1: programCopy(); click(); bareCopy(); break;
        default: click(); bareCopy(); programCopy(); break;
        }
        ProcessEvents();
        struct stat st;
        if (::stat((clicks + "/" + name).c_str(), &st) != 0)
            Problem("sorting click did not copy " + source);
        CheckShown(viewer, r.kind.files[i + 1], "sorting");
    }
    StopProgram();
    std::error_code ec;
    // The copies go at once, so the next kind finds the folder empty and the temp folder does not
    // grow with each kind.
    fs::remove_all(destRoot, ec);
}

void Ahead(KindResult& r, const std::string& dest, bool autoSize, int lookMs)
{
    const char* series = autoSize ? "read-ahead auto-size" : "read-ahead normal";
    Form1& viewer = StartProgram({r.kind.folder, r.kind.pattern, dest, autoSize, true});
    PeakMeter peak;
    peak.Start();
    viewer.NewPicture(); // the first picture has nothing ahead of it
    ProcessEvents();
    auto& steps = autoSize ? r.aheadAuto : r.aheadNormal;
    // Starts at 1, as file 0 was shown untimed above; 11 files give ten steps.
    for (std::size_t i = 1; i < r.kind.files.size(); ++i) {
        // The look comes before the timer starts: it is the time the read-ahead has to get the
        // next picture ready.
        Look(lookMs);
        steps.push_back(TimedStep([&] { viewer.CommandSkip.Press(); }, series));
        ProcessEvents();
        CheckShown(viewer, r.kind.files[i], series);
    }
    // A read-ahead still running would otherwise finish after the peak is read.
    pictures::testing::WaitUntilIdle();
    (autoSize ? r.aheadAutoPeak : r.aheadNormalPeak) = peak.AboveIdleMb();
    StopProgram();
}

// Where a step's time goes: the decode alone, for the box the step used.
void DecodeParts(KindResult& r)
{
    using pictures::PictureRequest;
    // Needs normalBox and autoBox, so both Steps runs must have come first. The decoded picture is
    // dropped; only the time and a failure are kept, and a failed decode still adds its time.
    for (const std::string& path : r.kind.files) {
        r.clipDecode.push_back(TimeMs([&] {
            if (!pictures::LoadPictureFile(path, {PictureRequest::Fit::Clip, r.normalBox}).ok())
                Problem("clip decode of " + path + " failed");
        }));
        r.scaleDecode.push_back(TimeMs([&] {
            if (!pictures::LoadPictureFile(path, {PictureRequest::Fit::Scale, r.autoBox}).ok())
                Problem("scale decode of " + path + " failed");
        }));
    }
}

KindResult MeasureKind(const PictureKind& kind, const std::string& destRoot, const Options& o)
{
    KindResult r;
    r.kind = kind;
    std::error_code ec;
    r.fileMb = double(fs::file_size(kind.files.front(), ec)) / 1e6;
    r.layout = kind.format == PictureKind::Format::Jpeg ? bench::JpegLayout(kind.files.front()) : "";
    const std::string dest = destRoot + "/shown";
    fs::create_directories(dest);
    std::fprintf(stderr, "measuring %s ...\n", kind.name.c_str());
    // The baseline is read before and kept beside the steps it judges.
    QImageReader::setAllocationLimit(4096);
    FullDecodes(r);
    Steps(r, dest, false);
    Steps(r, dest, true);
    Sorting(r, destRoot + "/sort");
    Ahead(r, dest, false, o.lookMs);
    Ahead(r, dest, true, o.lookMs);
    DecodeParts(r);
    return r;
}

// A folder of hostile pictures, stepped through as a user would, once with
// the window decoding alone and once with the read-ahead decoding beside it:
// what each shows, how long its step takes and the process's peak memory.
struct HostileSeries {
    // names, shown and steps run side by side: entry i of each belongs to step i.
    std::vector<std::string> names, shown;
    std::vector<double> steps;
    double peakMb = std::nan("");
    double idleMb = std::nan("");
};

struct HostileResult {
    HostileSeries alone, ahead;
};

bool WriteHostileFolder(const std::string& folder)
{
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The first failure ends the writing; in the child process that runs this it becomes exit
    // status 1, and main gives up.
    for (const auto& [name, file] : testsupport::HostileFolder())
        if (!testsupport::WriteHostile(folder + "/" + name, file)) {
            std::fprintf(stderr, "sorvane_bench: cannot write %s/%s\n", folder.c_str(), name.c_str());
            return false;
        }
    return true;
}

HostileSeries StepThroughHostile(const std::string& folder, const std::string& dest, int lookMs, bool readAhead)
{
    HostileSeries r;
    // The names are taken to be in the file list's order and to match *.jpg, as step i is checked
    // against names[i]. One entry that the pattern leaves out would put all later checks off by
    // one.
    for (const auto& [name, file] : testsupport::HostileFolder())
        r.names.push_back(name);
    Form1& viewer = StartProgram({folder, "*.jpg", dest, false, readAhead});
    PeakMeter peak;
    peak.Start();
    r.idleMb = peak.idleMb;
    for (std::size_t i = 0; i < r.names.size(); ++i) {
        r.steps.push_back(TimedStep([&] { viewer.NewPicture(); }, "hostile steps"));
        ProcessEvents();
        if (viewer.Picture1.Tag() != folder + "/" + r.names[i])
            Problem("hostile steps: showed " + viewer.Picture1.Tag() + " instead of " + r.names[i]);
        // Printed text is a result here, not a problem as in CheckShown: it goes into the table as
        // what the window gave for this file.
        const std::string printed = viewer.Picture1.PrintedText();
        r.shown.push_back(printed.empty() ? "shown" : printed);
        Look(lookMs);
    }
    pictures::testing::WaitUntilIdle();
    r.peakMb = peak.AboveIdleMb();
    StopProgram();
    return r;
}

HostileResult MeasureHostile(const std::string& folder, const std::string& dest, int lookMs)
{
    std::fprintf(stderr, "measuring the hostile pictures ...\n");
    fs::create_directories(dest);
    // Braces evaluate from left to right, so the run without read-ahead is over before the other
    // starts.
    return {StepThroughHostile(folder, dest, lookMs, false), StepThroughHostile(folder, dest, lookMs, true)};
}

struct ListingResult {
    int expected = 0;
    // The count of the last round only.
    int listed = 0;
    bool inOrder = true;
    std::vector<double> setFolder, bare, listFiles, setPath, subfolders, store;
};

// Setting the folder field, until the file list holds every entry in order,
// against readdir with the same match and sort.
ListingResult MeasureListing(const bench::Corpus& corpus, int rounds)
{
    ListingResult r;
    r.expected = corpus.listing.matching;
    std::fprintf(stderr, "measuring the listing ...\n");
    StartProgram({corpus.emptyFolder, corpus.listing.pattern, corpus.emptyFolder, false, false});
    Form2& options = Forms::Get<Form2>();
    for (int round = 0; round < rounds; ++round) {
        options.Text1.SetText(corpus.emptyFolder); // the same text would raise nothing
        WaitForFolders();
        std::vector<std::string> names;
        r.bare.push_back(TimeMs([&] { names = bench::BareListing(corpus.listing.folder, corpus.listing.pattern); }));
        // Until the list holds the folder's entries: they are read off the window's thread.
        r.setFolder.push_back(TimeMs([&] {
            options.Text1.SetText(corpus.listing.folder);
            WaitForFolders();
        }));
        r.listed = options.File1.ListCount();
        // The counts are compared first, and the loop below runs only if both match, so names[i]
        // is never past its end. A mismatch in one round holds for the rest, as inOrder is not set
        // back.
        if (r.listed != r.expected || int(names.size()) != r.expected)
            r.inOrder = false;
        for (int i = 0; r.inOrder && i < r.listed; ++i)
            r.inOrder = options.File1.List(i) == names[std::size_t(i)];
        r.listFiles.push_back(TimeMs([&] { files::ListFiles(corpus.listing.folder, corpus.listing.pattern); }));
        r.setPath.push_back(TimeMs([&] {
            options.File1.SetPath(corpus.listing.folder);
            WaitForFolders();
        }));
        r.subfolders.push_back(TimeMs([&] { files::ListSubfolders(corpus.listing.folder); }));
        // The field is stored as it changes: a keystroke's write (the same value again writes nothing).
        r.store.push_back(TimeMs([&] { files::SaveSetting("Ostrelle", "pathData", "Text1", corpus.listing.folder + "/"); }));
        ProcessEvents();
    }
    if (!r.inOrder)
        Problem("the file list holds " + std::to_string(r.listed) + " entries, not the " +
                std::to_string(r.expected) + " of readdir in the same order");
    StopProgram();
    return r;
}

// --- auto-size at a screen scale of 2 (a 4K laptop), in a process of its own ------
// The scale is fixed when the application object is made, so a child runs it.

constexpr const char* kScaleTwoFlag = "--auto-size-at-scale-2";

struct ScaleTwoResult {
    std::string kind;
    double decode = std::nan("");
    // Stays NaN, and box stays empty, when the child brings back no result.
    double step = std::nan("");
    std::string box; // the box in the screen's own pixels
};

// The child: auto-size steps through folder; prints "step MS BOX" and its problems.
int ScaleTwoChild(char** argv, const std::string& folder, const std::string& pattern, const std::string& dest)
{
    int appArgc = 1;
    toolkit::Application app(appArgc, argv, "Sorvane 2.1", "");
    // Nobody is there to press a button, so each box is noted as a problem and answered with OK.
    toolkit::testing::SetMsgBoxHook([](const std::string& prompt, int) {
        Problem("message box: " + prompt);
        return toolkit::vbOK;
    });
    Form1& viewer = StartProgram({folder, pattern, dest, true, false});
    viewer.NewPicture(); // untimed: fonts, plugins and the first paint
    ProcessEvents();
    // Back to the start, so that the file just shown untimed is timed as well.
    PictureIndex = -1;
    std::vector<double> steps;
    const int count = Forms::Get<Form2>().File1.ListCount();
    for (int i = 0; i < count; ++i) {
        steps.push_back(TimedStep([&] { viewer.NewPicture(); }, "auto-size steps at scale 2"));
        ProcessEvents();
    }
    // One line with two words after "step", as MeasureScaleTwo scans it, such as "step 41.500000
    // 1600x1200".
    std::printf("step %f %dx%d\n", Median(steps), int(viewer.Picture1.ScaleWidthIn(toolkit::vbPixels)),
                int(viewer.Picture1.ScaleHeightIn(toolkit::vbPixels)));
    for (const std::string& p : g_problems)
        std::printf("problem %s\n", p.c_str());
    // _Exit skips destructors and does not flush stdio, so the lines must be pushed into the pipe
    // first.
    std::fflush(stdout);
    std::_Exit(0);
}

ScaleTwoResult MeasureScaleTwo(const KindResult& r, const std::string& dest, const char* self)
{
    ScaleTwoResult result{r.kind.name + ", screen scale 2", Median(r.decode)};
    std::fprintf(stderr, "measuring %s ...\n", result.kind.c_str());
    fs::create_directories(dest);
    int out[2];
    if (pipe(out) != 0)
        return result;
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        setenv("QT_SCALE_FACTOR", "2", 1);
        // Five arguments with the program's own name, the count main looks for before it hands
        // over to ScaleTwoChild. A failed exec ends with 127, which the parent reports.
        execl(self, self, kScaleTwoFlag, r.kind.folder.c_str(), r.kind.pattern.c_str(), dest.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent must close its own writing end, or read would never see the end of the pipe after
    // the child has gone.
    close(out[1]);
    std::string text;
    char buffer[4096];
    // Everything is read before waitpid: a child with more to say than the pipe holds would block
    // and never end if it were waited for first.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, std::size_t(n));
    close(out[0]);
    int status = 0;
    // With a failed fork child is -1, and waitpid(-1) would wait for whichever child this process
    // has; the test for child < 0 stops before that.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Problem("the run at a screen scale of 2 failed");
    std::size_t at = 0;
    while (at < text.size()) {
        // Without a last newline find gives npos and min cuts it to the text's length, so the
        // final line still counts.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        char box[64] = {};
        double ms = 0;
        if (std::sscanf(line.c_str(), "step %lf %63s", &ms, box) == 2) {
            result.step = ms;
            result.box = box;
        } else if (line.rfind("problem ", 0) == 0) {
            Problem("at scale 2: " + line.substr(8));
        }
    }
    return result;
}

// --- the table ------------------------------------------------------------------



struct Verdict {
    std::string row, what;
    double value, limit;
    std::string unit;
    // A value right at the limit holds; NaN, the mark of a missing figure, does not.
    bool holds() const { return !std::isnan(value) && value <= limit; }
};

// The targets a row is judged by, measured in this run.
std::vector<Verdict> Judge(const KindResult& r)
{
    const double decode = Median(r.decode), normal = Median(r.normal), autoSize = Median(r.autoSize);
    const double click = Median(r.click), bare = Median(r.bare);
    const double aheadWorst = std::max(Median(r.aheadNormal), Median(r.aheadAuto));
    std::vector<Verdict> v;
    const std::string& k = r.kind.name;
    switch (r.kind.role) {
    case Role::Baseline6000:
        // With a decode of 100 ms, a normal step of 25 gives 0.25 and holds, and an auto-size step
        // of 90 gives 0.90 and fails.
        v.push_back({k, "normal step / full decode", normal / decode, 0.30, "x"});
        v.push_back({k, "auto-size step / full decode", autoSize / decode, 0.85, "x"});
        // A sorting click may cost a step and a copy with a fifth on top: for a step of 20 ms and
        // a bare copy of 10 the allowance is 32, so a click of 30 gives 0.94 and holds.
        v.push_back({k, "sort click / (normal step + 1.2 x bare copy)", click / (normal + 1.2 * bare), 1.0, "x"});
        v.push_back({k, "read-ahead Next after the look, worse mode", aheadWorst, 10.0, "ms"});
        break;
    case Role::Baseline9000:
        v.push_back({k, "peak above idle, normal steps", r.normalPeak, 60.0, "MB"});
        v.push_back({k, "read-ahead Next after the look, worse mode", aheadWorst, 10.0, "ms"});
        v.push_back({k, "peak above idle with read-ahead, worse mode",
                     std::max(r.aheadNormalPeak, r.aheadAutoPeak), 80.0, "MB"});
        break;
    case Role::Figures:
        break;
    }
    return v;
}

std::string Ratio(double ms, double base) { return Fixed(ms) + " (" + Fixed(ms / base, 2) + ")"; }

void PrintResults(const std::vector<KindResult>& kinds, const std::optional<ScaleTwoResult>& scaleTwo,
                  const ListingResult& listing, const bench::Corpus& corpus, const Options& o,
                  const std::string& root, double firstIdleMb)
{
    std::vector<Verdict> verdicts;
    std::vector<std::vector<std::string>> rows;
    for (const KindResult& r : kinds) {
        const double decode = Median(r.decode), normal = Median(r.normal), autoSize = Median(r.autoSize);
        const double click = Median(r.click), bare = Median(r.bare);
        const auto judged = Judge(r);
        // Lists each verdict in Judge's order, such as "holds, FAILS, holds, holds"; the same
        // verdicts are kept for the list under the table.
        std::string targets = judged.empty() ? "figures only" : "";
        for (const Verdict& v : judged) {
            targets += (targets.empty() ? "" : ", ") + std::string(v.holds() ? "holds" : "FAILS");
            verdicts.push_back(v);
        }
        // Tiny pictures say nothing about the targets, so the words are replaced; the verdicts
        // collected here are not printed in a quick run either.
        if (o.quick && !judged.empty())
            targets = "quick run: not judged";
        rows.push_back({r.kind.name, Fixed(decode), Ratio(normal, decode), Ratio(autoSize, decode), Fixed(click),
                        Fixed(bare), Fixed(click / (normal + 1.2 * bare), 2), Fixed(r.normalPeak),
                        Fixed(Median(r.aheadNormal)), Fixed(Median(r.aheadAuto)),
                        Fixed(std::max(r.aheadNormalPeak, r.aheadAutoPeak)), targets});
    }
    if (scaleTwo)
        rows.push_back({scaleTwo->kind, Fixed(scaleTwo->decode), "-", Ratio(scaleTwo->step, scaleTwo->decode), "-",
                        "-", "-", "-", "-", "-", "-", "figures only"});
    std::printf("\n");
    PrintTable({"kind", "full decode ms (unrotated)", "normal step ms (ratio)", "auto-size step ms (ratio)", "sort click ms",
                "bare copy ms", "ratio rule", "peak MB above idle", "ahead normal ms", "ahead auto ms",
                "ahead peak MB", "targets"},
               rows);

    const double setFolder = Median(listing.setFolder), bareList = Median(listing.bare);
    // Setting the folder may take three times the bare listing: 12 ms against 5 is 2.40 and holds,
    // 16 is 3.20 and fails.
    const Verdict listVerdict{"listing", "set folder / readdir with the same match and sort", setFolder / bareList,
                              3.0, "x"};
    if (!o.quick)
        verdicts.push_back(listVerdict);
    std::printf("\n");
    PrintTable({"listing", "files listed", "set folder ms", "bare readdir ms", "ratio", "target"},
               {{std::to_string(listing.expected) + " files (+" + std::to_string(corpus.listing.others) +
                     " not matching)",
                 std::to_string(listing.listed) + (listing.inOrder ? " in order" : " WRONG"), Fixed(setFolder),
                 Fixed(bareList), Fixed(setFolder / bareList, 2),
                 o.quick ? "quick run: not judged" : listVerdict.holds() ? "holds" : "FAILS"}});

    std::printf("\nWhere the time goes (medians, ms unless said):\n\n");
    std::vector<std::vector<std::string>> parts;
    for (const KindResult& r : kinds) {
        char box[64];
        std::snprintf(box, sizeof box, "%dx%d / %dx%d", r.normalBox.width(), r.normalBox.height(),
                      r.autoBox.width(), r.autoBox.height());
        parts.push_back({r.kind.name, Fixed(r.fileMb, 1) + (r.layout.empty() ? "" : ", " + r.layout), box,
                         Fixed(Median(r.clipDecode)), Fixed(Median(r.normalPaint)), Fixed(Median(r.scaleDecode)),
                         Fixed(Median(r.autoPaint)), Fixed(Median(r.copyFile)), Fixed(r.autoPeak),
                         std::to_string(r.normal.size()) + "/" + std::to_string(r.click.size()) + "/" +
                             std::to_string(r.aheadNormal.size())});
    }
    if (scaleTwo)
        parts.push_back({scaleTwo->kind, "-", "- / " + scaleTwo->box + " screen px", "-", "-", "-", "-", "-", "-", "-"});
    PrintTable({"kind", "file MB", "box normal / auto px", "clip decode", "paint after normal step",
                "scale decode", "paint after auto step", "CopyFile", "auto peak MB", "steps/clicks/ahead"},
               parts);
    for (const KindResult& r : kinds)
        if (r.kind.progressive)
            std::printf("\nProgressive first picture, %s: normal step %s ms, auto-size step %s ms; the full "
                        "picture on show after %s / %s ms (full decode %s ms).\n",
                        r.kind.name.c_str(), Fixed(Median(r.normal)).c_str(), Fixed(Median(r.autoSize)).c_str(),
                        Fixed(Median(r.normalFull)).c_str(), Fixed(Median(r.autoFull)).c_str(),
                        Fixed(Median(r.decode)).c_str());
    std::printf("\nSetting the folder, in parts: ListFiles %s ms, File1.SetPath %s ms, the folder list's "
                "ListSubfolders %s ms, storing the field %s ms.\n",
                Fixed(Median(listing.listFiles)).c_str(), Fixed(Median(listing.setPath)).c_str(),
                Fixed(Median(listing.subfolders)).c_str(), Fixed(Median(listing.store)).c_str());

    if (!o.quick) {
        std::printf("\nTargets:\n");
        for (const Verdict& v : verdicts)
            std::printf("  %-6s %s: %s: %s %s (limit %s)\n", v.holds() ? "holds" : "FAILS", v.row.c_str(),
                        v.what.c_str(), Fixed(v.value, 2).c_str(), v.unit.c_str(), Fixed(v.limit, 2).c_str());
    }

    std::printf("\nProblems: %s\n", g_problems.empty() ? "none (no message box, every step showed its file)" : "");
    for (const std::string& p : g_problems)
        std::printf("  %s\n", p.c_str());

    std::printf("\nMachine:\n");
    for (const auto& [key, value] : bench::DescribeMachine(root))
        std::printf("  %-12s %s\n", key.c_str(), value.c_str());
    std::printf("  %-12s %s MB RSS after start, before stepping\n", "idle", Fixed(firstIdleMb).c_str());
    std::printf("  %-12s %d files a kind, look %d ms before \"Next\" with read-ahead%s\n", "run", o.copies, o.lookMs,
                o.quick ? ", quick" : "");
}

void PrintHostile(const HostileResult& r)
{
    std::printf("\nHostile pictures, stepped through (figures, no target):\n\n");
    std::vector<std::vector<std::string>> rows;
    // Entry i of a column, or a dash when the series ends before it, so a short series is not read
    // past its end.
    auto at = [](const auto& v, std::size_t i, auto show) { return i < v.size() ? show(v[i]) : std::string("-"); };
    auto ms = [](double v) { return Fixed(v); };
    auto text = [](const std::string& v) { return v; };
    for (std::size_t i = 0; i < r.alone.names.size(); ++i)
        rows.push_back({r.alone.names[i], at(r.alone.steps, i, ms), at(r.ahead.steps, i, ms),
                        at(r.alone.shown, i, text)});
    PrintTable({"hostile file", "step ms", "step ms, read-ahead on", "what the window shows"}, rows);
    std::printf("\nPeak memory stepping through the hostile pictures, above idle: %s MB with the window decoding "
                "alone, %s MB with the read-ahead beside it (%s MB RSS idle).\n",
                Fixed(r.alone.peakMb).c_str(), Fixed(r.ahead.peakMb).c_str(), Fixed(r.alone.idleMb).c_str());
}

} // namespace

int main(int argc, char** argv)
{
    // Must come before ParseArgs, which would refuse the flag as an unknown option, and before
    // MakeRoot: the child works in the folders the parent names and must not make a temp folder of
    // its own.
    if (argc == 5 && std::strcmp(argv[1], kScaleTwoFlag) == 0)
        return ScaleTwoChild(argv, argv[2], argv[3], argv[4]);
    const std::optional<Options> parsed = ParseArgs(argc, argv);
    if (!parsed) {
        Usage(stderr);
        return 2;
    }
    const Options o = *parsed;

    // Declared before the application object, so it is destroyed after it and the folder goes
    // last.
    TempRoot root{MakeRoot()};
    if (root.path.empty()) {
        std::perror("sorvane_bench: cannot make a temp folder");
        return 1;
    }
    // Headless, and never the user's real settings or runtime folder.
    const std::string runtime = root.path + "/runtime", config = root.path + "/config";
    fs::create_directories(runtime);
    fs::create_directories(config);
    ::chmod(runtime.c_str(), 0700);
    // The environment must be set before the application object is made, as Qt reads the platform
    // then; the child at scale 2 inherits it.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    bench::LoadImagePlugins();

    if (o.screen) {
#ifdef SORVANE_BENCH_SCREEN
        return bench::RunOnScreen({o.quick, o.program, o.lookMs, o.only}, root.path);
#else
        std::fprintf(stderr, "skipped: built without the on-screen mode (Debian package libxtst-dev)\n");
        return 77;
#endif
    }

    bench::Corpus corpus = bench::DescribeCorpus(root.path + "/corpus", o.quick, o.copies);
    // Written by a child, so that its big source images never count in this
    // process's memory figures. No thread exists yet, so fork is safe.
    std::fprintf(stderr, "writing the pictures under %s ...\n", root.path.c_str());
    const pid_t child = fork();
    if (child == 0) {
        // The child has inherited RemoveRootOnSignal. A Ctrl-C in the terminal reaches both
        // processes, and only the parent is to remove the folder.
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        int childArgc = 1;
        QCoreApplication app(childArgc, argv);
        std::fflush(nullptr);
        // _exit, not return: the child holds a copy of root, and its destructor would remove the
        // pictures just written.
        _exit(bench::WriteCorpus(corpus) && WriteHostileFolder(root.path + "/hostile") ? 0 : 1);
    }
    g_writer = child;
    int status = 0;
    const bool waited = child > 0 && waitpid(child, &status, 0) == child;
    g_writer = 0;
    if (!waited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "sorvane_bench: cannot write the pictures\n");
        return 1;
    }
    ::sync(); // the corpus's writes must not land in the timed flushes

    if (!o.userFolder.empty()) {
        PictureKind user = bench::UserKind(o.userFolder, o.maxFiles);
        if (user.files.size() < 2)
            std::fprintf(stderr, "sorvane_bench: fewer than two pictures in %s; left out\n", o.userFolder.c_str());
        else
            corpus.kinds.push_back(user);
    }

    if (!o.only.empty())
        std::erase_if(corpus.kinds, [&](const PictureKind& k) { return k.name.find(o.only) == std::string::npos; });
    if (corpus.kinds.empty()) {
        std::fprintf(stderr, "sorvane_bench: no picture kind holds \"%s\"\n", o.only.c_str());
        return 2;
    }

    int appArgc = 1;
    toolkit::Application app(appArgc, argv, "Sorvane 2.1", "");
    toolkit::testing::SetMsgBoxHook([](const std::string& prompt, int) {
        Problem("message box: " + prompt);
        return toolkit::vbOK;
    });
    toolkit::testing::SetEndHook([] { Problem("the program asked to end"); });

    // One untimed pass over the first kind: fonts, plugins and first paints.
    const PictureKind& first = corpus.kinds.front();
    double firstIdleMb = std::nan("");
    {
        Form1& viewer = StartProgram({first.folder, first.pattern, corpus.emptyFolder, false, false});
        bench::RestartPeak();
        // Read with the windows up and the folder listed but before the first picture. The figure
        // is in kB, so 1024 of them make one MB.
        firstIdleMb = double(bench::StatusKb("VmRSS")) / 1024.0;
        viewer.NewPicture();
        ProcessEvents();
        // The second step is taken in auto-size, so that both modes have run once before either is
        // timed.
        Forms::Get<Form2>().Check45.SetValue(1);
        viewer.NewPicture();
        ProcessEvents();
        StopProgram();
    }

    std::vector<KindResult> results;
    for (const PictureKind& kind : corpus.kinds)
        results.push_back(MeasureKind(kind, root.path + "/dest", o));
    std::optional<ScaleTwoResult> scaleTwo;
    // Comes after all kinds are measured, as it takes its decode baseline from their results. When
    // --only has left out the Baseline6000 kind, scaleTwo stays empty and its rows are not
    // printed.
    for (const KindResult& r : results) {
        if (r.kind.role == Role::Baseline6000)
            scaleTwo = MeasureScaleTwo(r, root.path + "/dest/scale2", "/proc/self/exe");
    }
    const ListingResult listing = MeasureListing(corpus, o.quick ? 3 : 11);
    const HostileResult hostile = MeasureHostile(root.path + "/hostile", root.path + "/dest/hostile", o.lookMs);

    PrintResults(results, scaleTwo, listing, corpus, o, root.path, firstIdleMb);
    PrintHostile(hostile);
    std::fflush(stdout);
    toolkit::testing::SetMsgBoxHook(nullptr);
    toolkit::testing::SetEndHook(nullptr);
    // Failed targets and noted problems do not change the status: it tells only that the run came
    // to its end.
    return 0;
}
