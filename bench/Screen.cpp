#include "bench/Screen.h"

#include "bench/Corpus.h"
#include "bench/Probe.h"
#include "bench/Table.h"
#include "bench/XScreen.h"
#include "pictures/PictureFile.h"

#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }
void SleepMs(double ms) { std::this_thread::sleep_for(std::chrono::microseconds(long(ms * 1000))); }

// --- processes -------------------------------------------------------------------

std::vector<pid_t> g_started;

const Clock::time_point g_benchStart = Clock::now();

// Where the run is, on stderr, with the seconds since the start.
void Stage(const char* what) { std::fprintf(stderr, "[%5.1f s] %s ...\n", MsSince(g_benchStart) / 1000, what); } // killed at the end, last first

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
            const std::string& log)
{
    const pid_t pid = fork();
    if (pid == 0) {
        for (const auto& [key, value] : env) {
            if (value.empty())
                unsetenv(key.c_str());
            else
                setenv(key.c_str(), value.c_str(), 1);
        }
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (pid > 0)
        g_started.push_back(pid);
    return pid;
}

void Stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        SleepMs(20);
    if (kill(pid, 0) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::erase(g_started, pid);
}

struct StopAll {
    ~StopAll()
    {
        while (!g_started.empty())
            Stop(g_started.back());
    }
};

// A field of /proc/PID/status in kB; -1 when missing.
long StatusKbOf(pid_t pid, const char* field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + key.size());
    }
    return -1;
}

bool RestartPeakOf(pid_t pid)
{
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    return bool(out);
}

bool WaitFor(double seconds, const std::function<bool()>& done)
{
    const auto start = Clock::now();
    while (!done()) {
        if (MsSince(start) > seconds * 1000)
            return false;
        SleepMs(1);
    }
    return true;
}

// --- problems, told under the table ---------------------------------------------------

std::vector<std::string> g_problems;
void Problem(const std::string& what)
{
    if (g_problems.size() < 50)
        g_problems.push_back(what);
    std::fprintf(stderr, "problem: %s\n", what.c_str());
}

// --- the program on screen ----------------------------------------------------------

constexpr int kTwipsPerPixel = 15; // the server runs at 96 dpi

struct Setup {
    std::string root, program, display;
    XScreen* x = nullptr;
};

// The viewer window of a running program, and where to look at it.
struct Viewer {
    pid_t pid = -1;
    unsigned long window = 0;
    Point origin, size;
    int frame[4] = {0, 0, 0, 0};
    bool autoSize = false; ///< as ticked in the Options window

    Point BoxPoint(int x, int y) const
    {
        // Picture1 sits at 120, 120 twips inside a 2-pixel sunken frame.
        return {origin.x + 120 / kTwipsPerPixel + 2 + x, origin.y + 120 / kTwipsPerPixel + 2 + y};
    }
    // Where the picture on show tells itself: the corner square at own size,
    // the middle square in auto-size, which any fit centres on the box's middle.
    Point Sample() const
    {
        const QSize box = NormalBox();
        return autoSize ? BoxPoint(box.width() / 2, box.height() / 2) : BoxPoint(4, 4);
    }
    int OuterHeight() const { return size.y + frame[2] + frame[3]; }
    int OuterWidth() const { return size.x + frame[0] + frame[1]; }
    // A button of the viewer's bar, whose top is the outer height less 800 twips.
    Point BarButton(int leftTwips, int widthTwips) const
    {
        const int y = OuterHeight() * kTwipsPerPixel - 800 + 127;
        const int x = 120 + leftTwips + widthTwips / 2;
        return {origin.x + x / kTwipsPerPixel, origin.y + y / kTwipsPerPixel};
    }
    // The picture box's inner size, the same in both modes.
    QSize NormalBox() const
    {
        return QSize((OuterWidth() * kTwipsPerPixel - 350) / kTwipsPerPixel - 4,
                     (OuterHeight() * kTwipsPerPixel - 1000) / kTwipsPerPixel - 4);
    }
};

void SeedSettings(const std::string& config, const std::string& folder, const std::string& dest,
                  const std::string& pattern = "*.jpg")
{
    fs::create_directories(config + "/Ostrelle");
    std::ofstream out(config + "/Ostrelle/Ostrelle.conf");
    // A list of patterns is quoted, as QSettings writes it.
    const bool list = pattern.find_first_of(";,") != std::string::npos;
    out << "[pathData]\nText1=" << folder << "\nText2=" << (list ? "\"" + pattern + "\"" : pattern)
        << "\nTextMoveName-0=Keep\nTextMove-0=" << dest << "\n";
}

// The program on settings of its own, with args on its command line; its
// window is not waited for.
pid_t SpawnProgram(const Setup& s, const std::vector<std::string>& args, const std::string& folder,
                   const std::string& pattern, const std::string& dest, const std::string& tag)
{
    const std::string config = s.root + "/config-" + tag, runtime = s.root + "/runtime";
    fs::remove_all(config);
    SeedSettings(config, folder, dest, pattern);
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    std::vector<std::string> argv{s.program};
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn(argv,
                 {{"DISPLAY", s.display}, {"XDG_CONFIG_HOME", config}, {"XDG_RUNTIME_DIR", runtime},
                  {"QT_QPA_PLATFORM", ""}, {"LANG", "C.UTF-8"}},
                 s.root + "/sorvane-" + tag + ".log");
}

std::optional<Viewer> StartViewer(const Setup& s, const std::string& folder, const std::string& dest,
                                  const std::string& tag, Clock::time_point* started = nullptr)
{
    const std::string config = s.root + "/config-" + tag, runtime = s.root + "/runtime";
    fs::remove_all(config);
    SeedSettings(config, folder, dest);
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    if (started)
        *started = Clock::now();
    Viewer v;
    v.pid = Spawn({s.program},
                  {{"DISPLAY", s.display}, {"XDG_CONFIG_HOME", config}, {"XDG_RUNTIME_DIR", runtime},
                   {"QT_QPA_PLATFORM", ""}, {"LANG", "C.UTF-8"}},
                  s.root + "/sorvane-" + tag + ".log");
    if (!WaitFor(30, [&] { return (v.window = s.x->FindWindow("Sorvane 2.1")) != 0; })) {
        Problem("the viewer window did not open (" + tag + ")");
        Stop(v.pid);
        return std::nullopt;
    }
    return v;
}

// Puts the viewer at a known place with the keyboard's focus on it.
void Settle(const Setup& s, Viewer& v)
{
    s.x->Move(v.window, 10, 10);
    SleepMs(300);
    v.origin = s.x->ClientOrigin(v.window);
    v.size = s.x->ClientSize(v.window);
    s.x->FrameExtents(v.window, v.frame);
    s.x->Click(v.BoxPoint(100, 100));
    SleepMs(200);
}

// Milliseconds from start until the sample shows want; NaN after timeoutMs.
// Each new colour seen on the way is added to seen.
double UntilShown(XScreen& x, Point p, Rgb want, Clock::time_point start, double timeoutMs,
                  std::vector<Rgb>* seen = nullptr, int tolerance = 30)
{
    for (;;) {
        const Rgb c = x.Pixel(p);
        const double ms = MsSince(start);
        if (seen && (seen->empty() || !seen->back().Near(c, 8)))
            seen->push_back(c);
        if (c.Near(want, tolerance))
            return ms;
        if (ms > timeoutMs)
            return std::nan("");
        SleepMs(0.2);
    }
}

// How long a step may take before its picture counts as never shown; short
// in the quick run, whose pictures are small.
double g_stepTimeoutMs = 20000;

// One step by key: the time from the key to its picture on screen.
double Step(const Setup& s, const Viewer& v, const char* key, int expected, const char* row)
{
    const auto start = Clock::now();
    s.x->Tap(key);
    const double ms = UntilShown(*s.x, v.Sample(), MarkerColour(expected), start, g_stepTimeoutMs);
    if (std::isnan(ms))
        Problem(std::string(row) + ": picture " + std::to_string(expected) + " never showed");
    return ms;
}

// Clicks "Auto Size Images" in the open Options window, then the viewer's
// box, so that the viewer has the keyboard again.
void ClickAutoSizeTick(const Setup& s, Viewer& v, unsigned long options, int settleMs)
{
    const Point o = s.x->ClientOrigin(options);
    s.x->Click({o.x + (120 + 150) / kTwipsPerPixel, o.y + (6600 + 97) / kTwipsPerPixel});
    SleepMs(settleMs);
    s.x->Click(v.BoxPoint(100, 100));
    SleepMs(settleMs);
    v.autoSize = !v.autoSize;
}

// "Menu", then "Auto Size Images" in the Options window, moved aside; the
// viewer has the keyboard again afterwards. Nothing on show changes.
bool ToggleAutoSize(const Setup& s, Viewer& v)
{
    unsigned long options = s.x->FindWindow("Options");
    if (!options) {
        s.x->Click(v.BarButton(0, 1335));
        if (!WaitFor(5, [&] { return (options = s.x->FindWindow("Options")) != 0; })) {
            Problem("the Options window did not open");
            return false;
        }
        s.x->Move(options, 900, 10);
        SleepMs(400);
    }
    ClickAutoSizeTick(s, v, options, 200);
    return true;
}

// The middle of the corner square of a picture of size own drawn as large as
// fits in box, proportions kept and centred, in the box's pixels.
Point FittedCornerMark(QSize own, QSize box)
{
    const double scale = std::min(double(box.width()) / own.width(), double(box.height()) / own.height());
    const double width = std::round(own.width() * scale), height = std::round(own.height() * scale);
    const double half = MarkSide(own.width()) * scale / 2;
    return {int(std::floor((box.width() - width) / 2) + half), int(std::floor((box.height() - height) / 2) + half)};
}

// --- the rows ------------------------------------------------------------------------

struct Row {
    std::string what;
    std::vector<double> samples;
    std::string baselineWhat;
    double baseline = std::nan("");
    double factor = 1; ///< the target: at most factor x baseline
    std::string note;
};

struct Memory {
    double idleMb = std::nan(""), aboveIdleMb = std::nan(""), wholePeakMb = std::nan("");
    // The program and its decoder helpers, proportional set sizes (shared pictures counted once).
    double treeIdleMb = std::nan(""), treePeakMb = std::nan("");
    int helpers = 0;
};

double DecodeMs(const std::string& path, const pictures::PictureRequest& request, int times)
{
    std::vector<double> ms;
    for (int i = 0; i < times; ++i)
        ms.push_back(TimeMs([&] { pictures::LoadPictureFile(path, request); }));
    return Median(ms);
}

// Everything a user waits on, in one run of the program over the series.
std::vector<Row> StepRows(const Setup& s, const std::vector<std::string>& series, const ScreenOptions& o,
                          Memory& memory)
{
    const std::string dest = s.root + "/sorted";
    fs::create_directories(dest);
    auto viewer = StartViewer(s, fs::path(series.front()).parent_path().string(), dest, "steps");
    if (!viewer)
        return {};
    Viewer& v = *viewer;
    Settle(s, v);
    memory.idleMb = StatusKbOf(v.pid, "VmRSS") / 1024.0;
    memory.treeIdleMb = bench::TreeMb(v.pid, &memory.helpers);
    const double startPeak = StatusKbOf(v.pid, "VmHWM") / 1024.0;
    RestartPeakOf(v.pid);
    bench::TreeSampler tree(v.pid);

    const int few = o.quick ? 2 : 8;
    int pos = 0; // the first Next shows the folder's first entry
    Step(s, v, "Right", pos, "first Next");

    Row next{"Next with read-ahead, own size", {}, "", std::nan(""), 1, ""};
    for (int i = 0; i < few; ++i) {
        SleepMs(o.lookMs);
        next.samples.push_back(Step(s, v, "Right", ++pos, "Next"));
    }
    const double nextMs = Median(next.samples);

    Row sort{"sorting click (key 1: copy, then the next picture)", {}, "2 x Next with read-ahead; ratio to it",
             nextMs, 2, ""};
    std::error_code ec;
    sort.note = "copy of " + std::to_string(int(fs::file_size(series[1], ec) / 1e6 + 0.5)) + " MB";
    for (int i = 0; i < std::max(2, few / 2); ++i) {
        SleepMs(o.lookMs);
        sort.samples.push_back(Step(s, v, "1", ++pos, "sorting click"));
    }

    const QSize box = v.NormalBox();
    const pictures::PictureRequest clip{pictures::PictureRequest::Fit::Clip, box};
    const pictures::PictureRequest scale{pictures::PictureRequest::Fit::Scale, box};
    const double clipMs = DecodeMs(series[1], clip, 3), scaleMs = DecodeMs(series[1], scale, 3);
    next.baselineWhat = "10 ms; ratio to a cold own-size decode";
    next.baseline = clipMs;
    next.factor = 10.0 / clipMs;

    // "As a read-ahead step": the read-ahead's own 10 ms, against Next with read-ahead.
    const char* asAhead = "10 ms, as a read-ahead step; ratio to Next with read-ahead";
    Row switched{"first Next after ticking \"Auto Size Images\"", {}, asAhead, std::nan(""), 1, ""};
    ToggleAutoSize(s, v);
    SleepMs(o.lookMs);
    switched.samples.push_back(Step(s, v, "Right", ++pos, "Next after ticking"));
    // Fitted: the corner square sits where the fit puts the picture's corner.
    const Point corner = FittedCornerMark(QImageReader(QString::fromStdString(series[std::size_t(pos)])).size(), box);
    if (!std::isnan(switched.samples.back()) &&
        !MarkerColour(pos).Near(s.x->Pixel(v.BoxPoint(corner.x, corner.y))))
        Problem("the step after ticking \"Auto Size Images\" did not fit the picture to the box");

    Row autoNext{"Next with read-ahead, auto-size", {}, "10 ms; ratio to a cold auto-size decode", scaleMs,
                 10.0 / scaleMs, ""};
    for (int i = 0; i < few; ++i) {
        SleepMs(o.lookMs);
        autoNext.samples.push_back(Step(s, v, "Right", ++pos, "auto-size Next"));
    }
    const double autoMs = Median(autoNext.samples);
    switched.baseline = autoMs;
    switched.factor = 10.0 / autoMs;

    Row previous{"Previous, auto-size", {}, asAhead, autoMs, 10.0 / autoMs, ""};
    for (int i = 0; i < std::max(2, few / 2); ++i) {
        SleepMs(o.lookMs);
        previous.samples.push_back(Step(s, v, "Left", --pos, "Previous"));
    }

    // 20 taps 50 ms apart; the last picture must come within one decode of
    // the last tap, and then reach the screen as any step does.
    Row burst{"20 taps of Right 50 ms apart, auto-size: last tap to the last picture", {},
              "a cold auto-size decode + an on-screen step; ratio to the decode", scaleMs, (scaleMs + autoMs) / scaleMs,
              ""};
    SleepMs(o.quick ? 300 : std::max(o.lookMs, 1000));
    std::vector<Rgb> seen;
    const auto burstStart = Clock::now();
    auto tapped = burstStart - std::chrono::seconds(1);
    for (int tap = 0; tap < 20; ++tap) {
        // As in the sorting bursts: a late tap keeps 2 ms from the one before.
        const auto at = std::max(burstStart + std::chrono::milliseconds(50 * tap), tapped + std::chrono::milliseconds(2));
        while (Clock::now() < at) {
            const Rgb c = s.x->Pixel(v.Sample());
            if (seen.empty() || !seen.back().Near(c, 8))
                seen.push_back(c);
            SleepMs(0.5);
        }
        s.x->Tap("Right");
        tapped = Clock::now();
    }
    const auto lastTap = Clock::now();
    pos += 20;
    const double settle = UntilShown(*s.x, v.Sample(), MarkerColour(pos), lastTap, 30000, &seen);
    burst.samples.push_back(settle);
    SleepMs(500);
    const bool right = !std::isnan(settle) && s.x->Pixel(v.Sample()).Near(MarkerColour(pos));
    int pictures = 0;
    for (int i = pos - 20; i <= pos; ++i) {
        if (std::any_of(seen.begin(), seen.end(), [&](const Rgb& c) { return c.Near(MarkerColour(i), 20); }))
            ++pictures;
    }
    burst.note = std::string(right ? "the right picture" : "WRONG picture") + ", " + std::to_string(pictures - 1) +
                 " of 20 steps seen on screen";
    if (!right)
        Problem("after the burst the screen does not show picture " + std::to_string(pos));

    Row unswitched{"first Next after unticking \"Auto Size Images\"", {}, asAhead, nextMs, 10.0 / nextMs, ""};
    ToggleAutoSize(s, v);
    SleepMs(o.lookMs);
    unswitched.samples.push_back(Step(s, v, "Right", ++pos, "Next after unticking"));

    memory.aboveIdleMb = StatusKbOf(v.pid, "VmHWM") / 1024.0 - memory.idleMb;
    memory.wholePeakMb = std::max(startPeak, StatusKbOf(v.pid, "VmHWM") / 1024.0);
    memory.treePeakMb = tree.Stop();
    Stop(v.pid);
    return {next, sort, switched, autoNext, previous, burst, unswitched};
}

// Peak memory while stepping, with read-ahead, over very large photos in both modes.
Memory MemoryRun(const Setup& s, const std::vector<std::string>& series, const ScreenOptions& o)
{
    Memory m;
    auto viewer = StartViewer(s, fs::path(series.front()).parent_path().string(), s.root + "/sorted", "memory");
    if (!viewer)
        return m;
    Viewer& v = *viewer;
    Settle(s, v);
    SleepMs(500);
    m.idleMb = StatusKbOf(v.pid, "VmRSS") / 1024.0;
    m.treeIdleMb = bench::TreeMb(v.pid, &m.helpers);
    const double startPeak = StatusKbOf(v.pid, "VmHWM") / 1024.0;
    RestartPeakOf(v.pid);
    bench::TreeSampler tree(v.pid);
    const int look = o.quick ? 200 : std::max(o.lookMs, 1500);
    int pos = -1; // before the folder's first entry
    for (int i = 0; i < 3 && pos + 1 < int(series.size()); ++i) {
        Step(s, v, "Right", ++pos, "100 MP steps");
        SleepMs(look);
    }
    ToggleAutoSize(s, v);
    for (int i = 0; i < 2 && pos + 1 < int(series.size()); ++i) {
        Step(s, v, "Right", ++pos, "100 MP auto-size steps");
        SleepMs(look);
    }
    const double peak = StatusKbOf(v.pid, "VmHWM") / 1024.0;
    m.aboveIdleMb = peak - m.idleMb;
    m.wholePeakMb = std::max(startPeak, peak);
    m.treePeakMb = tree.Stop();
    Stop(v.pid);
    return m;
}

struct StartRow {
    int files = 0;
    std::vector<double> samples;
    double bare = std::nan("");
    double peakMb = std::nan(""); // the program's VmHWM once the list is whole, the worst round
    std::vector<double> wholeList; // from the start of the process to the title counting the whole folder
};

// A folder of n pictures, links to a few small files of one colour: a huge
// folder comes in parts, and the first Next shows the first of the first part.
bool MakeStartFolder(const std::string& folder, int n)
{
    fs::create_directories(folder);
    QImage marked(300, 200, QImage::Format_RGB32);
    const Rgb c = MarkerColour(0);
    marked.fill(qRgb(c.r, c.g, c.b));
    const QImage& plain = marked;
    const std::string second = folder + "/s1.jpg";
    if (!marked.save(QString::fromStdString(folder + "/s0.jpg"), "jpeg", 92) ||
        !plain.save(QString::fromStdString(second), "jpeg", 92))
        return false;
    // A file takes at most 65000 links on ext4: a new source every 50000.
    std::string source = second;
    for (int i = 2; i < n; ++i) {
        const std::string name = folder + "/s" + std::to_string(i) + ".jpg";
        if (i % 50000 == 0) {
            if (!plain.save(QString::fromStdString(name), "jpeg", 92))
                return false;
            source = name;
        } else if (::link(source.c_str(), name.c_str()) != 0) {
            return false;
        }
    }
    return true;
}

// From the start of the process to the first picture on screen, Next pressed
// as soon as the window shows. The fastest of the rounds: starting a process
// varies by more than the listing costs.
StartRow StartUp(const Setup& s, int files, int rounds)
{
    StartRow r;
    r.files = files;
    const std::string folder = s.root + "/start" + std::to_string(files);
    if (!MakeStartFolder(folder, files)) {
        Problem("cannot make the start-up folder of " + std::to_string(files) + " files");
        return r;
    }
    std::vector<double> bare;
    for (int i = 0; i < 3; ++i)
        bare.push_back(TimeMs([&] { BareListing(folder, "*.jpg"); }));
    r.bare = Median(bare);
    for (int i = 0; i < rounds; ++i) {
        Clock::time_point started;
        auto viewer = StartViewer(s, folder, s.root + "/sorted", "start", &started);
        if (!viewer)
            continue;
        Viewer& v = *viewer;
        v.origin = s.x->ClientOrigin(v.window);
        s.x->Click(v.BoxPoint(100, 100));
        s.x->Tap("Right");
        const double ms = UntilShown(*s.x, v.Sample(), MarkerColour(0), started, 30000);
        if (std::isnan(ms))
            Problem("start-up with " + std::to_string(files) + " files: the first picture never showed");
        r.samples.push_back(ms);
        // The title counts with an ellipsis while the folder is still read.
        const bool whole = WaitFor(60, [&] {
            const std::string title = s.x->Title(v.window);
            return title.find(" of ") != std::string::npos && title.find("\u2026") == std::string::npos;
        });
        if (whole)
            r.wholeList.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        else
            Problem("start-up with " + std::to_string(files) + " files: the list never came whole");
        const double peak = StatusKbOf(v.pid, "VmHWM") / 1024.0;
        r.peakMb = std::isnan(r.peakMb) ? peak : std::max(r.peakMb, peak);
        Stop(v.pid);
    }
    return r;
}

// n sorts pressed gapMs apart, each of a picture of mb megabytes, against cp
// of the same files into another folder of the same disk, then sync; with
// reflink, cp --reflink=auto.
struct BurstRow {
    std::string where;
    double ms = std::nan(""), cpSync = std::nan(""), peakMb = std::nan("");
    double afterLastKeyMs = std::nan(""); ///< from the last key to the last copy on disk
    int sorted = 0, n = 0, mb = 0;
    int reflinked = -1, cpReflinked = -1; ///< copies sharing their source's extents; -1 not looked at
    int kept = -1, distinct = 0; ///< presses whose picture on show reached its folder whole
    bool reflink = false;
    std::string skipped; ///< why the row has no figures
};

std::string BurstName(int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "b%03d.jpg", i);
    return name;
}

// The first extent's physical offset, from filefrag -v; -1 when unknown.
long long FirstPhysical(const std::string& path)
{
    FILE* pipe = ::popen(("filefrag -v '" + path + "' 2>/dev/null").c_str(), "r");
    if (!pipe)
        return -1;
    long long physical = -1;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        long long logical, logicalEnd, start;
        if (physical < 0 && std::sscanf(line, " 0: %lld.. %lld: %lld..", &logical, &logicalEnd, &start) == 3)
            physical = start;
    }
    ::pclose(pipe);
    return physical;
}

int Reflinked(const std::string& from, const std::string& to, int n)
{
    int shared = 0;
    for (int i = 0; i < n; ++i) {
        const long long a = FirstPhysical(from + "/" + BurstName(i)), b = FirstPhysical(to + "/" + BurstName(i));
        shared += a > 0 && a == b ? 1 : 0;
    }
    return shared;
}

bool SameBytes(const std::string& a, const std::string& b)
{
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y)
        return false;
    std::vector<char> p(1 << 20), q(1 << 20);
    for (;;) {
        x.read(p.data(), std::streamsize(p.size()));
        y.read(q.data(), std::streamsize(q.size()));
        if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin()))
            return false;
        if (x.gcount() == 0)
            return true;
    }
}

// Sorts pressed in a burst under base (a folder of the file system to
// measure). With checkEach, the picture on show is read before each press and
// each press counts as kept when that picture's copy is whole in the folder.
BurstRow SortBurst(const Setup& s, const std::string& base, const std::string& where, int n, int mb, int gapMs,
                   bool reflink, bool checkEach = false)
{
    BurstRow r;
    r.where = where;
    r.n = n;
    r.mb = mb;
    r.reflink = reflink;
    const std::string folder = base + "/burst", dest = base + "/burst-sorted", cpDest = base + "/burst-cp";
    fs::remove_all(dest);
    fs::create_directories(folder);
    fs::create_directories(dest);
    fs::create_directories(cpDest);
    std::vector<char> tail(size_t(mb) << 20);
    for (int i = 0; i <= n; ++i) {
        QImage marked(300, 200, QImage::Format_RGB32);
        const Rgb c = MarkerColour(i);
        marked.fill(qRgb(c.r, c.g, c.b));
        const std::string name = folder + "/" + BurstName(i);
        if (!marked.save(QString::fromStdString(name), "jpeg", 92)) {
            r.skipped = "cannot write the pictures";
            return r;
        }
        // Bytes after the picture's end: read by a copy, never by a decoder.
        for (size_t k = 0; k < tail.size(); k += 4096)
            tail[k] = char(i + k);
        std::ofstream(name, std::ios::app | std::ios::binary).write(tail.data(), std::streamsize(tail.size()));
    }
    ::sync();
    std::string files;
    for (int i = 0; i < n; ++i)
        files += " '" + folder + "/" + BurstName(i) + "'";
    const auto cpStart = Clock::now();
    if (std::system(("cp " + std::string(reflink ? "--reflink=auto" : "") + files + " '" + cpDest + "/' && sync")
                        .c_str()) == 0)
        r.cpSync = MsSince(cpStart);
    if (reflink)
        r.cpReflinked = Reflinked(folder, cpDest, n);
    fs::remove_all(cpDest);
    ::sync();
    auto viewer = StartViewer(s, folder, dest, "burst");
    if (!viewer) {
        r.skipped = "the viewer did not open";
        return r;
    }
    Viewer& v = *viewer;
    Settle(s, v);
    Step(s, v, "Right", 0, "sort burst");
    std::vector<int> onShow;
    auto shownNow = [&] {
        const Rgb c = s.x->Pixel(v.Sample());
        for (int i = 0; i <= n; ++i) {
            if (c.Near(MarkerColour(i), 20))
                return i;
        }
        return -1;
    };
    const auto start = Clock::now();
    auto lastTap = start - std::chrono::seconds(1);
    for (int i = 0; i < n; ++i) {
        // Two taps of one key within a millisecond of the server's clock read as
        // a key held down (a release and a press of one time), as no hand can
        // press: a tap that comes late keeps 2 ms from the one before.
        const auto at = std::max(start + std::chrono::microseconds(long(gapMs) * 1000 * i),
                                 lastTap + std::chrono::milliseconds(2));
        while (Clock::now() < at)
            SleepMs(0.2);
        if (checkEach)
            onShow.push_back(shownNow());
        s.x->Tap("1");
        lastTap = Clock::now();
    }
    const auto lastKey = Clock::now();
    auto count = [&] {
        int k = 0;
        for (const auto& e : fs::directory_iterator(dest))
            k += e.path().extension() == ".jpg";
        return k;
    };
    // Done when all are in; given up once nothing has come for five seconds.
    int last = -1;
    auto lastChange = Clock::now();
    const bool all = WaitFor(120, [&] {
        const int k = count();
        if (k != last) {
            last = k;
            lastChange = Clock::now();
        }
        return k >= n || MsSince(lastChange) > 5000;
    }) && last >= n;
    if (all) {
        r.ms = MsSince(start);
        r.afterLastKeyMs = MsSince(lastKey);
    }
    r.sorted = count();
    if (!all) {
        std::string missing, others;
        for (int i = 0; i <= n; ++i) {
            if (!fs::exists(dest + "/" + BurstName(i)))
                missing += " " + BurstName(i);
        }
        for (const auto& e : fs::directory_iterator(dest)) {
            if (e.path().extension() != ".jpg")
                others += " " + e.path().filename().string();
        }
        Problem("sorting burst, " + where + ": " + std::to_string(r.sorted) + " of " + std::to_string(n) +
                " sorted; not in the folder:" + missing + (others.empty() ? "" : "; other files there:" + others));
    }
    r.peakMb = StatusKbOf(v.pid, "VmHWM") / 1024.0;
    Stop(v.pid);
    if (reflink)
        r.reflinked = Reflinked(folder, dest, n);
    if (checkEach) {
        r.kept = 0;
        std::vector<char> seen(std::size_t(n) + 1, 0);
        for (const int i : onShow) {
            if (i < 0 || seen[std::size_t(i)])
                continue;
            seen[std::size_t(i)] = 1;
            ++r.distinct;
            r.kept += SameBytes(folder + "/" + BurstName(i), dest + "/" + BurstName(i)) ? 1 : 0;
        }
    }
    fs::remove_all(folder);
    fs::remove_all(dest);
    return r;
}

// A file system made in a loop image for the burst: mounted under dir while
// it lives. Needs root; why not is in skipped.
struct LoopFs {
    std::string dir, image, skipped;
    bool mounted = false;

    LoopFs(const std::string& root, const std::string& type, long long megabytes)
    {
        image = root + "/" + type + ".img";
        dir = root + "/" + type;
        if (::geteuid() != 0) {
            skipped = "not root: no loop mount";
            return;
        }
        fs::create_directories(dir);
        const std::string mkfs = type == "xfs" ? "mkfs.xfs -q -f -m reflink=1" : "mkfs.btrfs -q -f";
        const std::string make = "truncate -s " + std::to_string(megabytes) + "M '" + image + "' && " + mkfs + " '" +
                                 image + "' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) {
            skipped = "mkfs." + type + " failed (Debian package " + (type == "xfs" ? "xfsprogs" : "btrfs-progs") + ")";
            return;
        }
        if (std::system(("mount -o loop '" + image + "' '" + dir + "' >/dev/null 2>&1").c_str()) != 0) {
            skipped = "mount -o loop failed";
            return;
        }
        mounted = true;
    }
    ~LoopFs()
    {
        if (mounted)
            std::system(("umount '" + dir + "' >/dev/null 2>&1 || umount -l '" + dir + "'").c_str());
        std::error_code ec;
        fs::remove(image, ec);
    }
};

// A large progressive JPEG that the read-ahead has not finished: the program
// starts on its folder and Next goes as soon as the window shows, so the step
// lands on it cold. Timed from the key to the first picture of any sharpness
// (the coarse scans already give the corner square about its colour), and to
// the full picture, told by a patch of the photo's detail beside the square
// matching the program's own one-go decode pixel for pixel.
std::vector<Row> ProgressiveRows(const Setup& s, const std::string& path, int rounds)
{
    const QSize own = QImageReader(QString::fromStdString(path)).size();
    const std::string mp = Fixed(own.width() * own.height() / 1e6, 1) + " MP";
    Row first{"progressive " + mp + " JPEG not yet read ahead: first picture", {},
              "100 ms; ratio to a cold full decode", std::nan(""), 1, ""};
    Row full{"progressive " + mp + " JPEG not yet read ahead: full picture", {},
             "figures only; ratio to a cold full decode", std::nan(""), std::nan(""), ""};
    pictures::PictureLoad reference;
    pictures::PictureRequest request;
    int coarse = 0;
    for (int i = 0; i < rounds; ++i) {
        auto viewer = StartViewer(s, fs::path(path).parent_path().string(), s.root + "/sorted", "progressive");
        if (!viewer)
            continue;
        Viewer& v = *viewer;
        v.origin = s.x->ClientOrigin(v.window);
        v.size = s.x->ClientSize(v.window);
        s.x->FrameExtents(v.window, v.frame);
        const QSize box = v.NormalBox();
        if (reference.image.isNull()) {
            request = {pictures::PictureRequest::Fit::Clip, box};
            reference = pictures::LoadPictureFile(path, request);
        }
        // The patch: right of the corner square, else below it.
        const int side = MarkSide(own.width()), patch = 48;
        Point at{side + 8, 8};
        if (at.x + patch > std::min(box.width(), reference.part.right() + 1))
            at = {8, side + 8};
        if (reference.image.isNull() || at.y + patch > std::min(box.height(), reference.part.bottom() + 1)) {
            Problem("progressive JPEG: no detail of the picture to check in the box");
            Stop(v.pid);
            break;
        }
        std::vector<Rgb> want;
        for (int y = at.y; y < at.y + patch; ++y) {
            for (int x = at.x; x < at.x + patch; ++x) {
                const QRgb c = reference.image.pixel(x - reference.part.x(), y - reference.part.y());
                want.push_back({qRed(c), qGreen(c), qBlue(c)});
            }
        }
        s.x->Click(v.BoxPoint(100, 100));
        const auto start = Clock::now();
        s.x->Tap("Right");
        const double firstMs = UntilShown(*s.x, v.Sample(), MarkerColour(0), start, g_stepTimeoutMs, nullptr, 60);
        double fullMs = std::nan("");
        bool sawCoarse = false;
        while (!std::isnan(firstMs) && MsSince(start) < g_stepTimeoutMs) {
            const std::vector<Rgb> got = s.x->Pixels(v.BoxPoint(at.x, at.y), patch, patch);
            const double ms = MsSince(start);
            if (got.size() == want.size() &&
                std::equal(got.begin(), got.end(), want.begin(), [](const Rgb& a, const Rgb& b) { return a.Near(b, 0); })) {
                fullMs = ms;
                break;
            }
            if (s.x->Pixel(v.Sample()).Near(MarkerColour(0), 60))
                sawCoarse = true;
            SleepMs(0.2);
        }
        if (std::isnan(firstMs))
            Problem("progressive JPEG: no picture showed");
        else if (std::isnan(fullMs))
            Problem("progressive JPEG: the full picture never showed");
        first.samples.push_back(firstMs);
        full.samples.push_back(fullMs);
        coarse += sawCoarse && fullMs > firstMs ? 1 : 0;
        Stop(v.pid);
    }
    // The same request in one go, as the step would decode it without steps.
    const double decodeMs = reference.image.isNull() ? std::nan("") : DecodeMs(path, request, 3);
    first.baseline = full.baseline = decodeMs;
    first.factor = 100.0 / decodeMs;
    first.note = JpegLayout(path) + ", " + std::to_string(own.width()) + "x" + std::to_string(own.height()) +
                 ", own size; " + std::to_string(coarse) + " of " + std::to_string(first.samples.size()) +
                 " rounds showed a coarser picture first";
    full.note = "the program just started on its folder, Next as the window shows";
    return {first, full};
}

// --- cold starts against feh ---------------------------------------------------------------

// A few patches of the box, grabbed together: what the screen shows there, to
// tell a coarse picture from the final one.
struct Patches {
    std::vector<Point> at; ///< top-left corners on the screen
    int side = 24;
};

using Frame = std::vector<Rgb>;

Patches PatchesOver(Point boxOrigin, QSize box)
{
    Patches p;
    for (const auto& [fx, fy] : std::vector<std::pair<double, double>>{
             {0.5, 0.5}, {0.25, 0.3}, {0.75, 0.3}, {0.3, 0.75}, {0.7, 0.7}}) {
        p.at.push_back({boxOrigin.x + int(box.width() * fx) - p.side / 2 + 5,
                        boxOrigin.y + int(box.height() * fy) - p.side / 2 + 5});
    }
    return p;
}

Frame Grab(XScreen& x, const Patches& p)
{
    Frame f;
    for (const Point& at : p.at) {
        const std::vector<Rgb> got = x.Pixels(at, p.side, p.side);
        f.insert(f.end(), got.begin(), got.end());
    }
    return f;
}

// Equal within a small tolerance: nearly every pixel within a few levels.
bool Alike(const Frame& a, const Frame& b, int tolerance = 8)
{
    if (a.size() != b.size() || a.empty())
        return false;
    std::size_t off = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        off += a[i].Near(b[i], tolerance) ? 0 : 1;
    return off * 50 <= a.size();
}

// Reads the file once, so that every run finds it in the page cache.
void WarmCache(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0) {
    }
}

struct ColdRun {
    double firstMs = std::nan(""), finalMs = std::nan(""), treePeakMb = std::nan("");
};

// Samples the screen from now on: the first time the marker point shows the
// mark (a coarse picture counts), then, once the patches have not changed for
// settleMs after it, the first sample alike to that settled screen.
ColdRun Watch(XScreen& x, Clock::time_point start, Point marker, Rgb mark, const Patches& patches, double settleMs,
              double timeoutMs, int finalTolerance = 8)
{
    ColdRun r;
    std::vector<std::pair<double, Frame>> samples;
    double changedAt = 0;
    for (;;) {
        const Rgb c = x.Pixel(marker);
        Frame f = Grab(x, patches);
        const double ms = MsSince(start);
        if (std::isnan(r.firstMs) && c.Near(mark, 60))
            r.firstMs = ms;
        if (samples.empty() || !Alike(samples.back().second, f, 2))
            changedAt = ms;
        samples.emplace_back(ms, std::move(f));
        if (!std::isnan(r.firstMs) && ms - std::max(changedAt, r.firstMs) >= settleMs)
            break;
        if (ms > timeoutMs)
            return r;
        SleepMs(0.3);
    }
    const Frame& settled = samples.back().second;
    for (const auto& [ms, f] : samples) {
        if (ms >= r.firstMs && Alike(f, settled, finalTolerance)) {
            r.finalMs = ms;
            break;
        }
    }
    return r;
}

struct ColdFormat {
    std::string name; ///< as the table shows it
    PictureKind::Format format;
    bool progressive;
    int width, height;
    double ratioGoal; ///< final picture against feh's; NaN: figures only
    std::string path;   ///< the picture
    std::string folder; ///< holds it after four small pictures, for the fitted runs
    std::string pattern;
    int mark = 0;
    /// how the file is written: as Qt and heif-enc write by default, or as cameras and phones do
    enum class Camera { None, Restarts, RestartsPreview, HeicThumbnail } camera = Camera::None;
};

struct ColdRow {
    std::string format, mode;
    std::vector<double> first, final, treePeak, feh, fehPeak;
    std::vector<double> windowMs; ///< fitted: the program's start to its window, before the key
    std::vector<double> stepFirst, stepFinal; ///< own size: from End in a running program
    bool fehShows = true;
    QSize box; ///< the picture box, the same for both programs
};

constexpr const char* kFehTitle = "feh-bench";

// A file's own preview, or a coarse picture of a JPEG (fitted, each block's
// DC) or a TIFF, shows first and the decode replaces it later, alike but for a
// few levels: the screen must hold still longer before it counts as settled,
// and only the decode's own pixels count as final.
bool ShowsCoarseFirst(const ColdFormat& f)
{
    return f.format == PictureKind::Format::Jpeg || f.format == PictureKind::Format::Tiff
           || f.camera == ColdFormat::Camera::HeicThumbnail;
}

int FinalTolerance(const ColdFormat& f) { return ShowsCoarseFirst(f) ? 2 : 8; }

// feh on the same file in a box of the same size: its own size (a big picture
// shows its middle), or fitted (scaled down or up to the box).
ColdRun FehRun(const Setup& s, const std::string& path, QSize box, bool fitted, int mark, double settleMs,
               double timeoutMs, const std::string& tag)
{
    std::vector<std::string> args{"feh", "-g", std::to_string(box.width()) + "x" + std::to_string(box.height()),
                                  "--title", kFehTitle};
    if (fitted) {
        args.push_back("-Z");
        args.push_back("-.");
    }
    args.push_back(path);
    WarmCache(path);
    const auto start = Clock::now();
    const pid_t pid = Spawn(args, {{"DISPLAY", s.display}}, s.root + "/feh-" + tag + ".log");
    bench::TreeSampler tree(pid);
    unsigned long window = 0;
    ColdRun r;
    if (!WaitFor(timeoutMs / 1000, [&] { return (window = s.x->FindWindowStarting(kFehTitle)) != 0; })) {
        Stop(pid);
        return r;
    }
    const Point origin = s.x->ClientOrigin(window);
    // feh centres the picture: the middle square sits in the window's middle in both modes.
    const Point middle{origin.x + box.width() / 2, origin.y + box.height() / 2};
    r = Watch(*s.x, start, middle, MarkerColour(mark), PatchesOver(origin, box), settleMs, timeoutMs);
    r.treePeakMb = tree.Stop();
    Stop(pid);
    return r;
}

// The program started on the picture, in its window at its size at creation:
// from the process start (fork) to the picture on screen.
ColdRun OwnSizeRun(const Setup& s, const ColdFormat& f, double settleMs, double timeoutMs, QSize* box)
{
    WarmCache(f.path);
    const auto start = Clock::now();
    const pid_t pid = SpawnProgram(s, {f.path}, f.folder, f.pattern, s.root + "/sorted", "cold");
    bench::TreeSampler tree(pid);
    Viewer v;
    v.pid = pid;
    ColdRun r;
    if (!WaitFor(timeoutMs / 1000, [&] { return (v.window = s.x->FindWindowStarting("Sorvane")) != 0; })) {
        Problem("cold start, " + f.name + ": the viewer window did not open");
        Stop(pid);
        return r;
    }
    v.origin = s.x->ClientOrigin(v.window);
    v.size = s.x->ClientSize(v.window);
    s.x->FrameExtents(v.window, v.frame);
    *box = v.NormalBox();
    r = Watch(*s.x, start, v.BoxPoint(4, 4), MarkerColour(f.mark), PatchesOver(v.BoxPoint(0, 0), *box), settleMs,
              timeoutMs, FinalTolerance(f));
    r.treePeakMb = tree.Stop();
    Stop(pid);
    return r;
}

// Waits until the window's client size changes from before and then holds still.
void WaitForResize(const Setup& s, unsigned long window, Point before)
{
    WaitFor(3, [&] {
        const Point now = s.x->ClientSize(window);
        return now.x != before.x || now.y != before.y;
    });
    SleepMs(150);
}

// Maximizes the viewer and takes its new place, then clicks into its box so
// that keys reach it.
void MaximizeViewer(const Setup& s, Viewer& v)
{
    const Point before = s.x->ClientSize(v.window);
    s.x->Maximize(v.window);
    WaitForResize(s, v.window, before);
    v.origin = s.x->ClientOrigin(v.window);
    v.size = s.x->ClientSize(v.window);
    s.x->FrameExtents(v.window, v.frame);
    s.x->Click(v.BoxPoint(100, 100));
}

// ToggleAutoSize for a fresh program, with the Options window's move
// awaited instead of slept on: each fitted cold run pays it.
void TickAutoSizeQuickly(const Setup& s, Viewer& v)
{
    unsigned long options = 0;
    s.x->Click(v.BarButton(0, 1335));
    if (!WaitFor(5, [&] { return (options = s.x->FindWindow("Options")) != 0; })) {
        Problem("the Options window did not open");
        return;
    }
    const Point before = s.x->ClientOrigin(options);
    s.x->Move(options, 900, 10);
    WaitFor(2, [&] {
        const Point now = s.x->ClientOrigin(options);
        return now.x != before.x || now.y != before.y;
    });
    SleepMs(150);
    ClickAutoSizeTick(s, v, options, 100);
}

// Own size (fitted false): the same step at the window's size at creation.
// Fitted to a maximized window. The program has no way to start with "Auto
// Size Images" ticked, so it starts on the first small picture of the folder,
// is maximized, the box ticked, and End steps to the picture, which nothing
// has read ahead: timed from the key. windowMs gets the process start to its
// window.
ColdRun FittedRun(const Setup& s, const ColdFormat& f, double settleMs, double timeoutMs, QSize* box, double* windowMs,
                  bool fitted = true)
{
    WarmCache(f.path);
    const auto started = Clock::now();
    const pid_t pid = SpawnProgram(s, {f.folder + "/a0.jpg"}, f.folder, f.pattern, s.root + "/sorted", "cold");
    Viewer v;
    v.pid = pid;
    ColdRun r;
    if (!WaitFor(timeoutMs / 1000, [&] { return (v.window = s.x->FindWindowStarting("Sorvane")) != 0; })) {
        Problem(std::string(fitted ? "cold fitted, " : "own size step, ") + f.name + ": the viewer window did not open");
        Stop(pid);
        return r;
    }
    *windowMs = MsSince(started);
    if (fitted) {
        MaximizeViewer(s, v);
        SleepMs(50);
        TickAutoSizeQuickly(s, v);
    } else {
        v.origin = s.x->ClientOrigin(v.window);
        v.size = s.x->ClientSize(v.window);
        s.x->FrameExtents(v.window, v.frame);
        UntilShown(*s.x, v.BoxPoint(4, 4), MarkerColour(30), Clock::now(), timeoutMs);
        s.x->Click(v.BoxPoint(100, 100));
        SleepMs(100);
    }
    *box = v.NormalBox();
    SleepMs(200); // the small pictures' read-ahead in the new mode
    bench::TreeSampler tree(pid);
    const auto start = Clock::now();
    s.x->Tap("End");
    // At own size the top-left square shows; fitted, the middle one.
    r = Watch(*s.x, start, fitted ? v.Sample() : v.BoxPoint(4, 4), MarkerColour(f.mark),
              PatchesOver(v.BoxPoint(0, 0), *box), settleMs, timeoutMs, FinalTolerance(f));
    r.treePeakMb = tree.Stop();
    Stop(pid);
    return r;
}

std::vector<ColdFormat> ColdFormats(const std::string& root, bool quick)
{
    using F = PictureKind::Format;
    const int k = quick ? 10 : 1; // a tenth of each side in the quick run
    std::vector<ColdFormat> out = {
        {"JPEG 24 MP baseline", F::Jpeg, false, 6000 / k, 4000 / k, 0.3, "", "", "", 0},
        {"JPEG 24 MP progressive", F::Jpeg, true, 6000 / k, 4000 / k, 0.6, "", "", "", 0},
        {"PNG 15 MP", F::Png, false, 5000 / k, 3000 / k, 0.8, "", "", "", 0},
        {"HEIC 12 MP (heif-enc)", F::Heic, false, 4000 / k, 3000 / k, 0.5, "", "", "", 0},
        {"AVIF 12 MP (heif-enc -A)", F::Avif, false, 4000 / k, 3000 / k, 0.8, "", "", "", 0},
        {"TIFF 24 MP (LZW)", F::Tiff, false, 6000 / k, 4000 / k, std::nan(""), "", "", "", 0},
        {"JPEG 24 MP as a camera writes it: restarts every MCU row", F::Jpeg, false, 6000 / k, 4000 / k, 0.3, "", "",
         "", 0, ColdFormat::Camera::Restarts},
        {"JPEG 24 MP as a camera writes it: restarts, MPF 1920 px preview", F::Jpeg, false, 6000 / k, 4000 / k, 0.3,
         "", "", "", 0, ColdFormat::Camera::RestartsPreview},
        {"HEIC 12 MP with thumbnail (heif-enc -t 320)", F::Heic, false, 4000 / k, 3000 / k, 0.5, "", "", "", 0,
         ColdFormat::Camera::HeicThumbnail},
    };
    static const char* const kExt[] = {".jpg", ".jpg", ".png", ".heic", ".avif", ".tif", ".jpg", ".jpg", ".heic"};
    for (std::size_t i = 0; i < out.size(); ++i) {
        ColdFormat& f = out[i];
        f.folder = root + "/cold" + std::to_string(i);
        f.path = f.folder + "/z" + kExt[i];
        f.pattern = std::string("*.jpg;*") + kExt[i];
        f.mark = int(i) + 1;
    }
    return out;
}

// The pictures, each after four small ones of other marks; encoders run
// one per thread.
bool WriteColdFormats(const std::vector<ColdFormat>& formats)
{
    std::vector<char> ok(formats.size(), 0);
    std::vector<std::thread> pool;
    for (std::size_t i = 0; i < formats.size(); ++i) {
        pool.emplace_back([&, i] {
            const ColdFormat& f = formats[i];
            const std::uint32_t seed = 20 + std::uint32_t(i);
            // The preview and thumbnail keep their camera sizes in the quick run's small files, scaled alike.
            const int scale = f.width < 1000 ? 10 : 1;
            bool good = false;
            switch (f.camera) {
            case ColdFormat::Camera::None:
                good = WriteMarkedPicture(f.path, f.format, f.width, f.height, f.mark, seed, f.progressive);
                break;
            case ColdFormat::Camera::Restarts:
                good = WriteCameraJpeg(f.path, f.width, f.height, f.mark, seed, true);
                break;
            case ColdFormat::Camera::RestartsPreview:
                good = WriteCameraJpeg(f.path, f.width, f.height, f.mark, seed, true, 1920 / scale, 1280 / scale);
                break;
            case ColdFormat::Camera::HeicThumbnail:
                good = WriteHeicWithThumbnail(f.path, f.width, f.height, f.mark, seed, 320 / scale);
                break;
            }
            for (int k = 0; good && k < 4; ++k)
                good = WriteMarkedPicture(f.folder + "/a" + std::to_string(k) + ".jpg", PictureKind::Format::Jpeg,
                                          300, 200, 30 + k, 40 + std::uint32_t(k));
            ok[i] = good;
        });
    }
    for (auto& th : pool)
        th.join();
    return std::all_of(ok.begin(), ok.end(), [](char v) { return v != 0; });
}

std::vector<ColdRow> ColdRows(const Setup& s, const std::vector<ColdFormat>& formats, bool quick)
{
    const int runs = quick ? 1 : 5;
    const double settle = 300, timeout = quick ? 5000 : 10000;
    std::vector<ColdRow> rows;
    for (const ColdFormat& f : formats) {
        for (const bool fitted : {false, true}) {
            // The quick run fits only the first picture: each fitted run opens the Options window.
            if (quick && fitted && &f != &formats.front())
                continue;
            ColdRow row;
            row.format = f.name;
            row.mode = fitted ? "fitted, maximized" : "own size";
            int fehSeen = 0;
            bool oursFailed = false;
            QSize box;
            for (int i = 0; i < runs; ++i) {
                // A picture the program failed to show would fail the same way each time: feh's rounds go on.
                if (!oursFailed) {
                    double windowMs = std::nan("");
                    // The quick run's tiny files decode at once after their previews.
                    const double oursSettle = ShowsCoarseFirst(f) && !quick ? 1500 : settle;
                    const ColdRun ours = fitted ? FittedRun(s, f, oursSettle, timeout, &box, &windowMs)
                                                : OwnSizeRun(s, f, oursSettle, timeout, &box);
                    row.first.push_back(ours.firstMs);
                    row.final.push_back(ours.finalMs);
                    row.treePeak.push_back(ours.treePeakMb);
                    row.windowMs.push_back(windowMs);
                    if (!fitted) {
                        // The step the first-picture goal is about: End in a running program onto the file.
                        QSize stepBox;
                        double stepWindowMs = std::nan("");
                        const ColdRun step = FittedRun(s, f, oursSettle, timeout, &stepBox, &stepWindowMs, false);
                        row.stepFirst.push_back(step.firstMs);
                        row.stepFinal.push_back(step.finalMs);
                    }
                    if (std::isnan(ours.finalMs)) {
                        Problem("cold " + row.mode + ", " + f.name + ": the picture never showed");
                        oursFailed = true;
                    }
                }
                if (box.isEmpty())
                    continue;
                const ColdRun feh = FehRun(s, f.path, box, fitted, f.mark, settle, timeout, "cold");
                row.feh.push_back(feh.finalMs);
                row.fehPeak.push_back(feh.treePeakMb);
                fehSeen += std::isnan(feh.finalMs) ? 0 : 1;
            }
            row.fehShows = fehSeen > 0;
            row.box = box;
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

// --- stepping memory against feh ----------------------------------------------------------

struct StepMemory {
    std::string mode;
    double peakMb = std::nan(""), endMb = std::nan(""), idleMb = std::nan(""), stepMs = std::nan("");
    double fehPeakMb = std::nan(""), fehEndMb = std::nan(""), fehStepMs = std::nan("");
    int shown = 0, fehShown = 0, steps = 0;
};

// steps Next through the series, each after the last arrived and paceMs of
// looking, in the program and then in feh with the same box; the trees' peak
// and end memory.
StepMemory StepMemoryRun(const Setup& s, const std::vector<std::string>& series, bool fitted, int steps, double paceMs)
{
    StepMemory m;
    m.mode = fitted ? "fitted, maximized, auto-size" : "own size";
    m.steps = steps;
    auto viewer = StartViewer(s, fs::path(series.front()).parent_path().string(), s.root + "/sorted", "stepmem");
    if (!viewer)
        return m;
    Viewer& v = *viewer;
    Settle(s, v);
    if (fitted) {
        MaximizeViewer(s, v);
        SleepMs(100);
        ToggleAutoSize(s, v);
    }
    const QSize box = v.NormalBox();
    SleepMs(300);
    m.idleMb = bench::TreeMb(v.pid);
    std::vector<double> ms;
    {
        bench::TreeSampler tree(v.pid);
        for (int i = 0; i <= steps && i < int(series.size()); ++i) {
            const auto start = Clock::now();
            s.x->Tap("Right");
            const double t = UntilShown(*s.x, v.Sample(), MarkerColour(i), start, g_stepTimeoutMs);
            if (i > 0) {
                ms.push_back(t);
                m.shown += std::isnan(t) ? 0 : 1;
            }
            SleepMs(paceMs);
        }
        SleepMs(500);
        m.endMb = bench::TreeMb(v.pid);
        m.peakMb = tree.Stop();
    }
    m.stepMs = Median(ms);
    Stop(v.pid);

    // feh on the first steps + 1 files of the same folder, the same box.
    std::vector<std::string> args{"feh", "-g", std::to_string(box.width()) + "x" + std::to_string(box.height()),
                                  "--title", kFehTitle};
    if (fitted) {
        args.push_back("-Z");
        args.push_back("-.");
    }
    for (int i = 0; i <= steps && i < int(series.size()); ++i)
        args.push_back(series[std::size_t(i)]);
    const pid_t feh = Spawn(args, {{"DISPLAY", s.display}}, s.root + "/feh-steps.log");
    bench::TreeSampler tree(feh);
    unsigned long window = 0;
    if (!WaitFor(20, [&] { return (window = s.x->FindWindowStarting(kFehTitle)) != 0; })) {
        Problem("feh did not open a window");
        Stop(feh);
        return m;
    }
    const Point origin = s.x->ClientOrigin(window);
    const Point middle{origin.x + box.width() / 2, origin.y + box.height() / 2};
    UntilShown(*s.x, middle, MarkerColour(0), Clock::now(), g_stepTimeoutMs);
    SleepMs(300); // the new window has the keyboard's focus
    ms.clear();
    for (int i = 1; i <= steps && i < int(series.size()); ++i) {
        const auto start = Clock::now();
        s.x->Tap("Right");
        const double t = UntilShown(*s.x, middle, MarkerColour(i), start, g_stepTimeoutMs);
        ms.push_back(t);
        m.fehShown += std::isnan(t) ? 0 : 1;
        SleepMs(paceMs);
    }
    SleepMs(500);
    m.fehEndMb = bench::TreeMb(feh);
    m.fehPeakMb = tree.Stop();
    m.fehStepMs = Median(ms);
    Stop(feh);
    return m;
}


// The cold-start and stepping-memory tables; figures only.
void PrintColdTables(const std::vector<ColdRow>& rows, const std::vector<StepMemory>& steps, bool quick)
{
    std::printf("\nCold first picture against feh (each a fresh process started on the picture, %s; the file read "
                "once before each run, so the page cache is warm; %d x %d screen; medians of %d runs, ms):\n\n",
                "own size: from the process start (fork) to the picture in the server's pixels; fitted: from End "
                "in a fresh process already maximized with \"Auto Size Images\" ticked, since the program cannot "
                "start with it ticked; own size step: from End in a fresh process at its size at creation, on the first of "
                "four small pictures, onto the picture nothing read ahead; feh from its process start in all",
                1600, 1000, quick ? 1 : 5);
    std::vector<std::vector<std::string>> table;
    for (const ColdRow& r : rows) {
        const double first = Median(r.first), final = Median(r.final), feh = Median(r.feh);
        const double goal = [&] {
            for (const auto& [prefix, g] : std::vector<std::pair<std::string, double>>{
                     {"JPEG 24 MP baseline", 0.3}, {"JPEG 24 MP progressive", 0.6},
                     {"JPEG 24 MP as a camera", 0.3}, {"PNG", 0.8},
                     {"HEIC", 0.5}, {"AVIF", 0.8}}) {
                if (r.format.rfind(prefix, 0) == 0)
                    return g;
            }
            return std::nan("");
        }();
        const bool own = r.mode == "own size";
        // The first-picture goal is about a step onto a picture nothing read ahead: own size's step, fitted's End.
        const double stepFirst = own ? Median(r.stepFirst) : first;
        const std::string fehMs = r.fehShows ? Fixed(feh) : "-";
        const std::string ratio = r.fehShows ? Fixed(final / feh, 2) : "-";
        std::string target = "step first <= 60 ms";
        target += std::isnan(goal) ? "; final figures only" : "; final <= " + Fixed(goal, 1) + " x feh";
        std::string verdict = stepFirst <= 60 ? "first holds" : std::isnan(stepFirst) ? "-" : "first misses";
        if (!std::isnan(goal) && r.fehShows)
            verdict += final / feh <= goal ? ", final holds" : ", final misses";
        table.push_back({r.format, r.mode, Fixed(first), Fixed(final), own ? Fixed(Median(r.stepFirst)) : "-",
                         own ? Fixed(Median(r.stepFinal)) : "-", fehMs, ratio, target,
                         quick ? "quick run: not judged" : verdict, Fixed(Median(r.treePeak)),
                         r.fehShows ? Fixed(Median(r.fehPeak)) : "-",
                         r.mode == "own size" ? "-" : Fixed(Median(r.windowMs))});
    }
    PrintTable({"picture", "mode", "Sorvane first ms", "Sorvane final ms", "own size step: first ms",
                "own size step: final ms", "feh ms", "final / feh", "goal",
                "against the goal", "Sorvane tree peak MB (PSS)", "feh peak MB (PSS)",
                "Sorvane start to window ms (fitted: before End)"},
               table);
    for (const char* mode : {"own size", "fitted, maximized"}) {
        for (const ColdRow& r : rows) {
            if (r.mode == mode && !r.box.isEmpty()) {
                std::printf("\nThe box, %s: %d x %d (feh -g %dx%d%s).", mode, r.box.width(), r.box.height(),
                            r.box.width(), r.box.height(), r.mode == "own size" ? "" : " -Z -.");
                break;
            }
        }
    }
    std::printf("\n");

    std::printf("\nStepping memory against feh (24 MP JPEGs, Next after each picture arrived and 100 ms of looking; "
                "the whole process tree's proportional set size, sampled every 20 ms, MB):\n\n");
    std::vector<std::vector<std::string>> memory;
    for (const StepMemory& m : steps) {
        const double ratio = m.peakMb / m.fehPeakMb;
        memory.push_back({std::to_string(m.steps) + " steps, " + m.mode, Fixed(m.idleMb), Fixed(m.peakMb),
                          Fixed(m.endMb), Fixed(m.fehPeakMb), Fixed(m.fehEndMb), Fixed(ratio, 2),
                          quick ? "quick run: not judged" : ratio <= 0.5 ? "holds" : "misses",
                          Fixed(m.stepMs) + " / " + Fixed(m.fehStepMs),
                          std::to_string(m.shown) + " / " + std::to_string(m.fehShown) + " of " +
                              std::to_string(m.steps)});
    }
    PrintTable({"run", "Sorvane tree idle", "Sorvane tree peak", "Sorvane tree end", "feh peak", "feh end",
                "peak ratio (goal <= 0.5)", "against the goal", "step ms, Sorvane / feh", "steps seen"},
               memory);
    std::printf("\nDecoded once: the program keeps its decode counts (PictureScheduler::Tally) inside its own "
                "process and shows them nowhere outside, so the cold rows cannot count decodes.\n");
}

// --- the table -------------------------------------------------------------------------

double Fastest(const std::vector<double>& samples)
{
    double best = std::nan("");
    for (double v : samples) {
        if (!std::isnan(v) && (std::isnan(best) || v < best))
            best = v;
    }
    return best;
}



std::string Verdict(bool quick, double value, double limit)
{
    if (quick)
        return "quick run: not judged";
    if (std::isnan(value) || std::isnan(limit))
        return "-";
    return value <= limit ? "holds" : "FAILS";
}

// --- the virtual X server ----------------------------------------------------------------

// The server picks a free display itself and writes its number to a pipe
// (-displayfd), so it never races another server for one. A busy machine now
// and then loses a server as it starts: then a new one, up to three times.
std::string StartX(const std::string& root, std::unique_ptr<XScreen>& x)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return {};
        // Only the server's end stays open across its exec.
        fcntl(fds[1], F_SETFD, 0);
        const pid_t server = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1000x24",
                                    "-dpi", "96", "-nolisten", "tcp"},
                                   {}, root + "/xvfb.log");
        ::close(fds[1]);
        std::string number;
        const auto start = Clock::now();
        while (number.find('\n') == std::string::npos && MsSince(start) < 10000) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buffer[32];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break; // the server ended without a display
            number.append(buffer, std::size_t(n));
        }
        ::close(fds[0]);
        while (!number.empty() && (number.back() == '\n' || number.back() == ' '))
            number.pop_back();
        if (server > 0 && !number.empty() && number.find_first_not_of("0123456789") == std::string::npos) {
            const std::string display = ":" + number;
            if (WaitFor(10, [&] { return (x = XScreen::Open(display)) != nullptr; }))
                return display;
        }
        Stop(server);
    }
    return {};
}

} // namespace

int RunOnScreen(const ScreenOptions& o, const std::string& root)
{
    StopAll stopAll;
    g_stepTimeoutMs = o.quick ? 5000 : 20000;
    Setup s;
    s.root = root;
    s.program = o.program;
    if (s.program.empty()) {
        std::error_code ec;
        s.program = (fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "sorvane").string();
    }
    if (!fs::exists(s.program)) {
        std::fprintf(stderr, "sorvane_bench: no program at %s (give --program)\n", s.program.c_str());
        return 1;
    }

    // --only: one part of the run, while working on it.
    const auto wanted = [&](const char* part) { return o.only.empty() || o.only == part; };
    const bool stepping = wanted("steps"), steppingMemory = wanted("stepping memory");

    // The pictures first, before any X client or thread exists.
    std::fprintf(stderr, "writing the pictures under %s ...\n", root.c_str());
    const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
    const int w24 = o.quick ? 600 : 6000, h24 = o.quick ? 400 : 4000;
    const int w100 = o.quick ? 1200 : 12000, h100 = o.quick ? 840 : 8400;
    const std::vector<std::string> series = stepping || steppingMemory
        ? WriteMarkedSeries(root + "/photos", "photo", 42, w24, h24, 7, threads) : std::vector<std::string>{};
    const std::vector<std::string> huge =
        stepping ? WriteMarkedSeries(root + "/huge", "huge", 7, w100, h100, 8, std::min(threads, 3))
                 : std::vector<std::string>{};
    // 18 MP in the full run; the quick one keeps a picture the program still decodes in steps.
    const int wProgressive = o.quick ? 2400 : 6000, hProgressive = o.quick ? 1200 : 3000;
    const std::vector<std::string> progressive =
        stepping ? WriteMarkedSeries(root + "/progressive", "prog", 2, wProgressive, hProgressive, 9, 2, true)
                 : std::vector<std::string>{};
    Stage("writing the pictures for the cold starts");
    std::vector<ColdFormat> cold = ColdFormats(root, o.quick);
    if (!o.only.empty())
        std::erase_if(cold, [&](const ColdFormat& f) { return f.name.find(o.only) == std::string::npos; });
    const bool coldWritten = WriteColdFormats(cold);
    if (!coldWritten)
        std::fprintf(stderr, "sorvane_bench: cannot write the pictures for the cold starts\n");
    if (((stepping || steppingMemory) && series.empty()) || (stepping && (huge.empty() || progressive.empty())) ||
        !coldWritten) {
        std::fprintf(stderr, "sorvane_bench: cannot write the pictures\n");
        return 1;
    }
    ::sync();

    std::unique_ptr<XScreen> x;
    s.display = StartX(root, x);
    if (s.display.empty()) {
        std::fprintf(stderr, "skipped: no virtual X server (Debian package xvfb)\n");
        return 77;
    }
    s.x = x.get();
    Spawn({"openbox"}, {{"DISPLAY", s.display}}, root + "/openbox.log");
    if (!WaitFor(10, [&] { return s.x->HasWindowManager(); })) {
        std::fprintf(stderr, "skipped: openbox did not start (Debian package openbox)\n");
        return 77;
    }

    Memory stepsMemory, huge100;
    std::vector<Row> rows;
    if (stepping) {
        Stage("stepping on screen");
        rows = StepRows(s, series, o, stepsMemory);
        Stage("stepping through the largest photos");
        huge100 = MemoryRun(s, huge, o);
        Stage("a progressive JPEG not yet read ahead");
        for (Row& r : ProgressiveRows(s, progressive.front(), o.quick ? 1 : 5))
            rows.push_back(std::move(r));
    }
    std::vector<StartRow> starts;
    if (wanted("start")) {
        Stage("starting up");
        for (int files : o.quick ? std::vector<int>{100, 1000} : std::vector<int>{100, 10000, 100000, 1000000})
            starts.push_back(StartUp(s, files, o.quick ? 1 : 5));
    }

    Stage("cold starts against feh");
    const std::vector<ColdRow> coldRows = ColdRows(s, cold, o.quick);
    const int memorySteps = o.quick ? 3 : 20;
    std::vector<StepMemory> stepMemory;
    if (steppingMemory) {
        Stage("stepping memory against feh");
        for (const bool fitted : {true, false})
            stepMemory.push_back(StepMemoryRun(s, series, fitted, memorySteps, o.quick ? 50 : 100));
    }

    const int burstN = o.quick ? 5 : 30, burstMb = o.quick ? 1 : 16;
    std::vector<BurstRow> bursts;
    BurstRow fifty;
    if (wanted("bursts")) {
        Stage("sorting bursts");
        bursts.push_back(SortBurst(s, s.root, fs::path(s.root).parent_path().string() + " (" +
                                                  FilesystemName(s.root) + ")", burstN, burstMb, 15, false));
        for (const char* type : {"btrfs", "xfs"}) {
            LoopFs loop(s.root, type, o.quick ? 512 : 2048);
            if (!loop.mounted) {
                BurstRow skipped;
                skipped.where = std::string(type) + " loop image";
                skipped.n = burstN;
                skipped.skipped = loop.skipped;
                std::fprintf(stderr, "skipped the %s burst: %s\n", type, loop.skipped.c_str());
                bursts.push_back(skipped);
                continue;
            }
            bursts.push_back(SortBurst(s, loop.dir, std::string(type) + " loop image", burstN, burstMb, 15, true));
        }
        fifty = SortBurst(s, s.root, fs::path(s.root).parent_path().string(), o.quick ? 10 : 50,
                          o.quick ? 1 : 16, 15, false, true);
    }
    const BurstRow burst = bursts.empty() ? BurstRow{} : bursts.front();

    std::printf("\nOn screen (Xvfb and openbox; from the key sent through XTest to the new picture in the "
                "server's pixels; medians, ms):\n\n");
    std::vector<std::vector<std::string>> table;
    for (const Row& r : rows) {
        const double ms = Median(r.samples), limit = r.baseline * r.factor;
        table.push_back({r.what, Fixed(ms), std::to_string(r.samples.size()), r.baselineWhat,
                         Fixed(limit), Fixed(ms / r.baseline, 2), Verdict(o.quick, ms, limit), r.note});
    }
    PrintTable({"row", "on screen ms", "n", "target", "limit ms", "ratio to baseline", "verdict", "note"}, table);

    std::printf("\nStart-up (process start to the first picture, Next pressed as the window shows; fastest of "
                "%d):\n\n", o.quick ? 1 : 5);
    std::vector<std::vector<std::string>> startTable;
    const double base = starts.empty() ? std::nan("") : Fastest(starts.front().samples);
    for (const StartRow& r : starts) {
        const double ms = Fastest(r.samples), share = ms - base;
        const bool first = &r == &starts.front();
        startTable.push_back({std::to_string(r.files) + " files", Fixed(ms), Fixed(r.bare),
                              first ? "-" : Fixed(share), first ? "-" : Fixed(share / r.bare, 2),
                              first ? "the base" : Verdict(o.quick, share, 2 * r.bare),
                              r.wholeList.empty() ? "-" : Fixed(Fastest(r.wholeList)), Fixed(r.peakMb),
                              r.files >= 1000000 ? Verdict(o.quick, r.peakMb, 150) : "-"});
    }
    PrintTable({"folder", "start-up ms", "bare readdir + sort ms", "above the 100-file start ms",
                "ratio to bare (target <= 2)", "verdict", "list whole ms", "peak MB (VmHWM)", "peak <= 150 MB"},
               startTable);

    std::printf("\nSorting bursts (%d sorts of %d MB into one folder, keys 15 ms apart, to the last copy on disk; "
                "on a reflink file system against cp --reflink=auto + sync):\n\n", burst.n, burstMb);
    std::vector<std::vector<std::string>> burstTable;
    for (const BurstRow& b : bursts) {
        if (!b.skipped.empty()) {
            burstTable.push_back({"copy burst, " + b.where, "-", "-", "-", "-", "-", "skipped: " + b.skipped, "-", "-", "-"});
            continue;
        }
        const std::string links =
            b.reflink ? std::to_string(b.reflinked) + " of " + std::to_string(b.n) + " (cp: " +
                            std::to_string(b.cpReflinked) + " of " + std::to_string(b.n) + ")"
                      : "-";
        // The presses themselves take (n - 1) gaps: what is judged is the wait beyond them.
        const double waited = b.ms - (b.n - 1) * 15.0;
        burstTable.push_back({"copy burst, " + b.where, Fixed(b.ms), Fixed(b.afterLastKeyMs), Fixed(waited),
                              Fixed(b.cpSync), Fixed(waited / b.cpSync, 2), Verdict(o.quick, waited, 1.5 * b.cpSync),
                              std::to_string(b.sorted) + " of " + std::to_string(b.n), links, Fixed(b.peakMb)});
    }
    PrintTable({"row", "Sorvane ms", "of which after the last key", "beyond the key gaps ms", "cp + sync ms",
                "ratio beyond the gaps (target <= 1.5)",
                "verdict", "sorted", "copies that are reflinks (filefrag)", "peak MB (VmHWM)"},
               burstTable);
    std::printf("\n%d presses 15 ms apart, each of the picture on show at its press (%d MB each): %s ms to the last "
                "copy, against cp + sync %s ms; kept %d of %d (the picture on show at a press, its copy whole in "
                "the folder; %d different pictures were on show at the presses, %d files sorted).\n",
                fifty.n, fifty.mb, Fixed(fifty.ms).c_str(), Fixed(fifty.cpSync).c_str(), fifty.kept, fifty.n,
                fifty.distinct, fifty.sorted);

    PrintColdTables(coldRows, stepMemory, o.quick);

    std::printf("\nMemory of the program's process (MB):\n\n");
    PrintTable({"run", "idle RSS", "peak above idle", "target", "verdict", "whole-process peak (VmHWM)"},
               {{"the steps above (" + Fixed(w24 * h24 / 1e6) + " MP)", Fixed(stepsMemory.idleMb),
                 Fixed(stepsMemory.aboveIdleMb), "figures only", "-", Fixed(stepsMemory.wholePeakMb)},
                {Fixed(w100 * h100 / 1e6) + " MP photos, both modes, read-ahead on",
                 Fixed(huge100.idleMb), Fixed(huge100.aboveIdleMb), "<= 80 above idle",
                 Verdict(o.quick, huge100.aboveIdleMb, 80), Fixed(huge100.wholePeakMb)}});

    std::printf("\nMemory of the whole process tree, the program and its decoder helpers (MB, proportional set size, "
                "sampled every 20 ms):\n\n");
    PrintTable({"run", "helpers", "tree idle", "tree peak", "tree peak above idle", "target", "verdict"},
               {{"the steps above (" + Fixed(w24 * h24 / 1e6) + " MP)", std::to_string(stepsMemory.helpers),
                 Fixed(stepsMemory.treeIdleMb), Fixed(stepsMemory.treePeakMb),
                 Fixed(stepsMemory.treePeakMb - stepsMemory.treeIdleMb), "figures only", "-"},
                {Fixed(w100 * h100 / 1e6) + " MP photos, both modes, read-ahead on", std::to_string(huge100.helpers),
                 Fixed(huge100.treeIdleMb), Fixed(huge100.treePeakMb), Fixed(huge100.treePeakMb - huge100.treeIdleMb),
                 "<= 1024 (the decoding budget) above idle",
                 Verdict(o.quick, huge100.treePeakMb - huge100.treeIdleMb, 1024)}});

    std::printf("\nScreen problems: %s\n", g_problems.empty() ? "none" : "");
    for (const std::string& p : g_problems)
        std::printf("  %s\n", p.c_str());
    std::printf("Pictures: photo-like JPEGs at quality 92 (%s), each with its own colour in a corner square and a middle square; %dx%d and %dx%d; "
                "the progressive row's %dx%d is the same kind, written progressive.\n",
                series.empty() ? "-" : JpegLayout(series.front()).c_str(), w24, h24, w100, h100, wProgressive, hProgressive);
    std::fflush(stdout);
    return 0;
}

} // namespace bench
