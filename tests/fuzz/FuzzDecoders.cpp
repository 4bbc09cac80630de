// sorvane_fuzz: mutates pictures of every kind the program reads (made here,
// plus the real CR2 of Debian's rawtran-doc and any folder given) and
// decodes each mutation where the program does, in the confined helpers.
// A helper that crashes is a finding, saved with the recipe that makes it;
// the run fails only when the program's side breaks its word: an answer
// outside the known reasons, a decode without end, the budget left held.

#include "pictures/DecodeBudget.h"
#include "pictures/DecoderHelpers.h"
#include "pictures/PictureScheduler.h"
#include "tests/support/HostilePictures.h"

#include <QImage>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A picture held whole in memory. Once the threads run, the seeds are shared and only read, so
// they need no lock.
struct Seed {
    std::string name;
    std::string bytes;
};

// A file that cannot be opened gives an empty string, which Mutate accepts as a seed.
std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using Recipe = testsupport::Mutation;

// Draws one to eight byte changes and, one time in ten, a cut. The result holds offsets and values
// rather than the changed bytes, so it can be printed and applied again to the same seed. With the
// same seed and generator state the recipe is the same.
Recipe Mutate(const std::string& seed, std::mt19937_64& random)
{
    // The lowest and highest byte values, those on either side of the sign bit, and a few single
    // bits.
    static const unsigned char kInteresting[] = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF, 0x10, 0x40};
    Recipe r;
    const int count = 1 + int(random() % 8);
    for (int i = 0; i < count; ++i) {
        // Headers and directories sit near the start: half the changes go there.
        const std::size_t span = random() % 2 ? std::min<std::size_t>(seed.size(), 4096) : seed.size();
        // The lower bound of 1 keeps the modulo from dividing by zero on an empty seed. The offset
        // is then 0, past the end, and the old value is taken as 0.
        const std::size_t at = std::size_t(random() % std::max<std::size_t>(1, span));
        const unsigned char old = at < seed.size() ? static_cast<unsigned char>(seed[at]) : 0;
        switch (random() % 3) {
        // Flips one bit of the seed's own byte: 0xFF with a shift of 3 becomes 0xF7. An earlier
        // change at the same offset is not taken into account, as the old value comes from the
        // seed.
        case 0: r.sets.push_back({at, static_cast<unsigned char>(old ^ (1u << (random() % 8)))}); break;
        case 1: r.sets.push_back({at, kInteresting[random() % sizeof kInteresting]}); break;
        default: r.sets.push_back({at, static_cast<unsigned char>(random())}); break;
        }
    }
    // The cut is drawn from 0 to one less than the size. Otherwise it stays as Mutation sets it by
    // default.
    if (random() % 10 == 0)
        r.cut = std::size_t(random() % std::max<std::size_t>(1, seed.size()));
    return r;
}

// Writes the recipe as a brace list: one change of offset 12 to 255 with a cut of 7 reads "{{12,
// 255}, } cut 7". Values come out in decimal, because to_string takes the byte as a number.
std::string Describe(const Recipe& r)
{
    std::string out = "{";
    for (const auto& [at, value] : r.sets)
        out += "{" + std::to_string(at) + ", " + std::to_string(value) + "}, ";
    return out + "} cut " + std::to_string(r.cut);
}

// The empty string stands for a load without an error. A reason that is reworded or added in the
// decoders has to be entered here too, or the run counts it as a broken answer. The set is built
// once, on first use, and then only read, so the threads can share it.
bool Known(const std::string& error)
{
    static const std::set<std::string> known = {
        "", "no such file", "empty file", "not a picture this program reads", "too large to show",
        "not enough memory", "cannot be read", "cannot be decoded", "longer than its picture could need",
        "too much work to decode", "the decoder crashed", "took too long"};
    return known.count(error) > 0;
}

} // namespace

// Gathers the seeds, lets the threads mutate and decode until the time is up, then prints the
// totals. It returns 0 for a good run, 1 for a failed one, and 2 when it cannot begin: wrong
// arguments, no seeds or no decoder.
int main(int argc, char** argv)
{
    double seconds = 5;
    unsigned long long seedValue = 1;
    std::string save, corpus, only, helper;
    int jobs = 4;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option given last without its value fails the i + 1 test here and in the branches
        // below, and so ends at the usage text.
        if (a == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (a == "--seed" && i + 1 < argc)
            seedValue = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--save" && i + 1 < argc)
            save = argv[++i];
        else if (a == "--corpus" && i + 1 < argc)
            corpus = argv[++i];
        else if (a == "--write-found" && i + 1 < argc) {
            // The files it found that crash a decoder, for the end-to-end tests.
            const fs::path into = argv[++i];
            fs::create_directories(into);
            // Ends the program at once, so options after this one are not read and nothing is
            // fuzzed. The first file that cannot be written stops the chain and gives 1.
            return testsupport::WriteHostile((into / "found-dng.dng").string(), {testsupport::DngThatCrashesLibRaw()})
                           && testsupport::WriteHostile((into / "found-dng.tif").string(),
                                                        {testsupport::DngThatCrashesLibRaw()})
                           && testsupport::WriteHostile((into / "found-overrun.cr2").string(),
                                                        {testsupport::DngThatOverrunsLibRawsBuffer()})
                       ? 0
                       : 1;
        } else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--helper" && i + 1 < argc)
            helper = argv[++i];
        else if (a == "--jobs" && i + 1 < argc)
            jobs = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr,
                         "usage: sorvane_fuzz [--seconds N] [--seed S] [--jobs N] [--save DIR] [--corpus DIR] [--only NAME]\n"
                         "                    [--helper PATH]\n"
                         "  mutates pictures made here, the CR2 of rawtran-doc and the files in DIR, and\n"
                         "  decodes each in the program's helpers; --save keeps each input that crashed one;\n"
                         "  --only keeps the seeds whose name holds NAME (jpeg, png, dng, cr2, ...);\n"
                         "  --helper runs another helper, such as sorvane-decoder-asan\n");
            return 2;
        }
    }
    // The process id keeps runs going on at the same time out of each other's folder.
    const fs::path work = fs::temp_directory_path() / ("sorvane-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(work);
    std::vector<Seed> seeds;
    for (auto& [name, bytes] : testsupport::FuzzSeeds(work.string()))
        seeds.push_back({name, std::move(bytes)});
    const fs::path cr2 = "/usr/share/doc/rawtran/IMG_5952.CR2";
    if (fs::exists(cr2))
        seeds.push_back({"cr2", ReadAll(cr2)});
    else
        std::fprintf(stderr, "no %s (Debian package rawtran-doc): fuzzing without a real CR2\n", cr2.c_str());
    if (!corpus.empty())
        for (const auto& entry : fs::directory_iterator(corpus))
            if (entry.is_regular_file())
                seeds.push_back({entry.path().filename().string(), ReadAll(entry.path())});
    // Applied after all the seeds are gathered, so it filters the files of the corpus by name as
    // well.
    if (!only.empty())
        std::erase_if(seeds, [&](const Seed& s) { return s.name.find(only) == std::string::npos; });
    // Each thread picks with random() % seeds.size(), which would divide by zero on an empty list.
    if (seeds.empty()) {
        std::fprintf(stderr, "no seed left to mutate\n");
        return 2;
    }
    if (!save.empty())
        fs::create_directories(save);

    pictures::HelperSettings settings;
    settings.program = helper.empty() ? pictures::DecoderProgram() : helper;
    // An AddressSanitizer helper reports within its confinement: no terminal to ask about colours.
    setenv("ASAN_OPTIONS", "color=never:detect_leaks=0", 0);
    // As many helpers as threads, so that a thread need not wait for another one's decode.
    settings.helpers = jobs;
    settings.cpuLimit = std::chrono::seconds(5);
    if (settings.program.empty()) {
        std::fprintf(stderr, "no sorvane-decoder to run\n");
        return 2;
    }
    // Made after ASAN_OPTIONS is set, so that the helper processes inherit it. The last argument
    // of setenv, 0, leaves a value the caller has already set.
    pictures::DecoderHelpers helpers(settings);

    // Counted by all the threads, hence atomic. Of these, broken and inputs decide the exit code;
    // the rest are for the report.
    std::atomic<long> inputs{0}, crashed{0}, slow{0}, shown{0}, broken{0};
    std::mutex printing;
    // One deadline for all the threads, looked at between inputs. A decode begun just before it is
    // still finished, so a run can last a little longer than asked.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int j = 0; j < jobs; ++j) {
        // j is captured by value because the loop goes on changing it while the thread runs. The
        // rest is captured by reference, and stays alive because main joins the threads before it
        // returns.
        threads.emplace_back([&, j] {
            // Each thread has its own generator: seed 1 and thread 2 start from 1000005. The same
            // seed value and list of seeds give each thread the same sequence again, though how
            // far it gets depends on the time.
            std::mt19937_64 random(seedValue * 1000003ull + std::uint64_t(j));
            // One path for each thread, so that none overwrites the input another is decoding. The
            // name ends in .jpg for all seeds, so it often disagrees with the content.
            const std::string path = (work / ("input-" + std::to_string(j) + ".jpg")).string();
            // Stays false: no decode is cancelled, and each has to come to an end by itself. The
            // coarse pictures below are dropped, since the final answer is what is judged.
            const std::atomic<bool> cancelled{false};
            const std::function<void(pictures::PictureLoad)> coarse = [](pictures::PictureLoad) {};
            while (std::chrono::steady_clock::now() < until) {
                const Seed& seed = seeds[random() % seeds.size()];
                const Recipe recipe = Mutate(seed.bytes, random);
                // A failed write, such as on a full disk, ends this thread alone. If no thread
                // gets past it, inputs stays 0 and the run fails.
                if (!testsupport::WriteHostile(path, {testsupport::Mutated(seed.bytes, recipe)}))
                    break;
                // A box larger than the megapixel seeds decodes them whole, in bands.
                const QSize box = random() % 2 ? QSize(320, 240) : QSize(1600, 1200);
                const pictures::PictureRequest request{pictures::PictureRequest::Fit(random() % 3), box};
                const pictures::PictureLoad load = helpers.Decode({path, request, coarse, cancelled});
                ++inputs;
                if (load.ok())
                    ++shown;
                if (load.error == "took too long")
                    ++slow;
                // The second test catches both contradictions: a load that is ok without an image,
                // and one that failed yet carries an image.
                if (!Known(load.error) || load.image.isNull() == load.ok()) {
                    ++broken;
                    std::lock_guard lock(printing);
                    std::printf("broken answer \"%s\" for %s %s\n", load.error.c_str(), seed.name.c_str(),
                                Describe(recipe).c_str());
                }
                if (load.error == "the decoder crashed") {
                    // The number taken from the counter is unique across the threads, so saved
                    // files do not overwrite each other; the third crash, on the seed cr2, is
                    // saved as crash-3-cr2. Its bytes are made again from the seed and the recipe.
                    const long n = ++crashed;
                    std::lock_guard lock(printing);
                    std::printf("crashed a helper: %s %s\n", seed.name.c_str(), Describe(recipe).c_str());
                    if (!save.empty())
                        testsupport::WriteHostile((fs::path(save) / ("crash-" + std::to_string(n) + "-" + seed.name)).string(),
                                                  {testsupport::Mutated(seed.bytes, recipe)});
                }
            }
        });
    }
    // The totals, the work folder and the budget may be touched only after this: until then a
    // thread can still be decoding.
    for (std::thread& t : threads)
        t.join();
    // With no decode under way, any bytes still reserved were not given back.
    const bool budgetBack = pictures::DecodeBytesReserved() == 0;
    fs::remove_all(work);
    std::printf("%ld inputs from %zu seeds in %.0f s: %ld shown, %ld crashed a helper (contained), %ld took too long, "
                "%ld broken answers; budget %s\n",
                inputs.load(), seeds.size(), seconds, shown.load(), crashed.load(), slow.load(), broken.load(),
                budgetBack ? "given back" : "STILL HELD");
    // Requiring at least one input keeps a run that decoded nothing from passing.
    return broken == 0 && budgetBack && inputs > 0 ? 0 : 1;
}
