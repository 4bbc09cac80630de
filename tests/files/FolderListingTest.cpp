/*
 * Checks the folder listing functions: pattern matching, natural ordering, reading a folder, UTF-8
 * validation and cleaning of folder paths. The text functions run mostly over tables of cases,
 * each with a PrintTo so that a failed case is readable. Ordering is also tried on random names,
 * where the keyed sort has to agree with a plain sort by NaturalLess. The listing tests make real
 * files, folders, links, pipes and sockets through the ListingTest helpers, then compare the
 * results with written-out lists and with each other, since the several ways of reading a folder
 * must agree.
 */
#include "files/FolderListing.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using testsupport::TempDir;
using testsupport::WriteFile;
using Names = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// Names in failure messages with non-ASCII bytes shown as \xNN.
std::string Show(const std::string& s)
{
    std::string out = "\"";
    // The loop variable is unsigned because plain char may be signed: 0xE9 would then be negative
    // and reach %02X as FFFFFFE9. As it is, one byte gives two digits, so backslash, x, digits and
    // terminator take 5 of the 8 bytes of buf.
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out + "\"";
}

} // namespace

// ---- MatchesPattern --------------------------------------------------------

struct PatternCase {
    std::string name;
    std::string pattern;
    bool matches;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// PatternCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const PatternCase& c, std::ostream* os)
{
    *os << Show(c.name) << " against " << Show(c.pattern) << (c.matches ? " matches" : " does not match");
}

class PatternTest : public testing::TestWithParam<PatternCase> {};

TEST_P(PatternTest, MatchesAsUsersExpect)
{
    const auto& c = GetParam();
    EXPECT_EQ(files::MatchesPattern(c.name, c.pattern), c.matches);
}

TEST_P(PatternTest, MatchesTheSameWhenSplitOnceForManyNames)
{
    const auto& c = GetParam();
    // The Pattern object is built once and then asked about names, so this path must agree with
    // the one-call MatchesPattern on the same table of cases.
    const files::Pattern pattern(c.pattern);
    EXPECT_EQ(pattern.Matches(c.name), c.matches);
    const files::Pattern copied = pattern; // a copy holds parts of its own
    EXPECT_EQ(copied.Matches(c.name), c.matches);
}

// A pattern has to cover the whole name, so "*.jpg" refuses "photo.jpg.txt". '*' may stand for
// nothing ("a*" takes "a"), while '?' needs exactly one character: "a?c" takes "abc" but neither
// "ac" nor "abbc". Brackets have no special meaning.
INSTANTIATE_TEST_SUITE_P(Wildcards, PatternTest, testing::Values(
    PatternCase{"IMG_0001.JPG", "*.jpg", true},
    PatternCase{"img_0001.jpg", "*.JPG", true},
    PatternCase{"photo.jpeg", "*.jpg", false},
    PatternCase{"photo.jpg.txt", "*.jpg", false},
    PatternCase{"x.tar.gz", "*.tar.gz", true},
    PatternCase{"abc", "a?c", true},
    PatternCase{"ac", "a?c", false},
    PatternCase{"abbc", "a?c", false},
    PatternCase{"a", "a*", true},
    PatternCase{"x", "*x", true},
    PatternCase{"aXbYc", "a*b*c", true},
    PatternCase{"aXbY", "a*b*c", false},
    PatternCase{"anything", "*", true},
    PatternCase{"anything", "**", true},
    PatternCase{"[a].jpg", "[a].jpg", true},
    PatternCase{"a.jpg", "[a].jpg", false}));

// Each part loses the blanks and tabs around it, and empty parts are dropped: "*.jpg; ;" is just
// "*.jpg". A text with no part left matches no name, rather than every name. Only the pattern is
// trimmed, so " x.png" becomes "x.png" and no longer matches the name that starts with a blank.
INSTANTIATE_TEST_SUITE_P(SeveralPatterns, PatternTest, testing::Values(
    PatternCase{"x.png", "*.jpg;*.png", true},
    PatternCase{"x.jpg", "*.jpg;*.png", true},
    PatternCase{"x.gif", "*.jpg;*.png", false},
    PatternCase{"x.png", "  *.jpg ;\t*.png  ", true},
    PatternCase{"x.png", "*.jpg; ;", false},
    PatternCase{"x.png", "", false},
    PatternCase{"x.png", " ", false},
    PatternCase{"x.png", ";", false},
    PatternCase{" x.png", " x.png", false}));

// Commas separate like semicolons, and both may be mixed. The price is that a comma in a name
// cannot be asked for literally: "x,y.png" is split into "x" and "y.png", which matches "y.png"
// but not "x,y.png".
INSTANTIATE_TEST_SUITE_P(CommaSeparated, PatternTest, testing::Values(
    PatternCase{"x.png", "*.jpg,*.png", true},
    PatternCase{"x.jpg", "*.jpg,*.png", true},
    PatternCase{"x.gif", "*.jpg,*.png", false},
    PatternCase{"x.png", "*.jpg , *.png", true},
    PatternCase{"x.heic", "*.jpg;*.png, *.heic", true},
    PatternCase{"x.png", ",", false},
    PatternCase{"x,y.png", "x,y.png", false},
    PatternCase{"y.png", "x,y.png", true}));

INSTANTIATE_TEST_SUITE_P(Bytes, PatternTest, testing::Values(
    // Only ASCII folds; other bytes must be equal.
    PatternCase{"\xC3\xA9t\xC3\xA9.JPG", "\xC3\xA9t\xC3\xA9.jpg", true},
    PatternCase{"\xC3\x89.jpg", "\xC3\xA9.jpg", false},
    // '?' is one character: a whole UTF-8 sequence, or one stray byte.
    PatternCase{"\xC3\xA9.jpg", "?.jpg", true},
    PatternCase{"\xE2\x82\xAC", "??", false},
    PatternCase{"\xE2\x82\xAC", "*??", false},
    PatternCase{"a\xE2\x82\xAC", "*??", true},
    PatternCase{"\xE9.jpg", "?.jpg", true},
    PatternCase{"\xE9t\xE9.jpg", "*.jpg", true}));

// A matcher that goes back to every earlier star on failure would try a huge number of ways to
// share 300 letters among the stars. Such a regression shows up here as a test that does not
// finish, not as a wrong answer.
INSTANTIATE_TEST_SUITE_P(NoExponentialBacktracking, PatternTest, testing::Values(
    PatternCase{std::string(300, 'a'), "*a*a*a*a*a*a*a*a*a*a*b", false},
    PatternCase{std::string(300, 'a') + "b", "*a*a*a*a*a*a*a*a*a*a*b", true},
    PatternCase{std::string(300, 'a'), "*?*?*?*?*?*?*?*?*?*?b", false}));

// ---- NaturalLess ----------------------------------------------------------

struct OrderCase {
    std::string first;
    std::string second;
};

void PrintTo(const OrderCase& c, std::ostream* os)
{
    *os << Show(c.first) << " before " << Show(c.second);
}

class NaturalOrderTest : public testing::TestWithParam<OrderCase> {};

TEST_P(NaturalOrderTest, OrdersStrictly)
{
    const auto& c = GetParam();
    // Both directions are asked, because an order that puts each name before the other would pass
    // the first line alone and still be useless to std::sort.
    EXPECT_TRUE(files::NaturalLess(c.first, c.second));
    EXPECT_FALSE(files::NaturalLess(c.second, c.first));
}

// Runs of digits compare by value, so 2 comes before 10 and 007 before 8. The long runs go past
// what a 64-bit integer holds, so a comparison that converts them to integers would overflow. A
// name that is the start of another comes first, and digits come before letters.
INSTANTIATE_TEST_SUITE_P(Numbers, NaturalOrderTest, testing::Values(
    OrderCase{"IMG_2.jpg", "IMG_10.jpg"},
    OrderCase{"IMG_9", "IMG_10"},
    OrderCase{"2", "10"},
    OrderCase{"a1b2", "a1b10"},
    OrderCase{"n99999999999999999999", "n100000000000000000000"},
    OrderCase{"x0", "x1"},
    OrderCase{"x007", "x8"},
    OrderCase{"a", "a1"},
    OrderCase{"1", "a"}));

// Raw bytes would put "Banana" before "apple", since 'B' is 0x42 and 'a' is 0x61. The pairs come
// in both casings to show that neither case wins while the names still differ otherwise.
INSTANTIATE_TEST_SUITE_P(IgnoringCase, NaturalOrderTest, testing::Values(
    OrderCase{"img_3.jpg", "IMG_4.jpg"},
    OrderCase{"IMG_3.jpg", "img_4.jpg"},
    OrderCase{"apple", "Banana"},
    OrderCase{"Apple", "banana"}));

// A real difference anywhere outranks leading zeros: "x01a" comes before "x1b" because a is before
// b. When only zeros differ, the first run that differs decides, so "x1y01" comes before "x01y1"
// although both have one extra zero.
INSTANTIATE_TEST_SUITE_P(TieBreaks, NaturalOrderTest, testing::Values(
    // Equal ignoring case: the raw bytes decide, so the order stays strict.
    OrderCase{"ABC", "abc"},
    OrderCase{"IMG_1.JPG", "IMG_1.jpg"},
    // Equal values: fewer leading zeros first, but only when nothing else differs.
    OrderCase{"x1", "x01"},
    OrderCase{"x01", "x001"},
    OrderCase{"x0", "x00"},
    OrderCase{"x01a", "x1b"},
    OrderCase{"x1y01", "x01y1"},
    // Bytes above 0x7F compare as unsigned values, after ASCII.
    OrderCase{"z", "\xC3\xA9"},
    OrderCase{"\xC3\xA9", "\xE9"}));

TEST(NaturalOrder, SortsAMixedListAsAPersonWould)
{
    Names names = {"IMG_10.jpg", "img_3.jpg", "IMG_2.jpg", "IMG_1.jpg", "img_1.jpg", "IMG_01.jpg",
                   "IMG_4.JPG", "a", "B", "10", "9"};
    std::sort(names.begin(), names.end(), files::NaturalLess);
    // The three names with the value 1 show the rank of the tie-breaks. "IMG_01.jpg" comes after
    // "img_1.jpg" although 'I' is the smaller byte, so leading zeros are weighed before raw bytes.
    EXPECT_EQ(names, (Names{"9", "10", "a", "B", "IMG_1.jpg", "img_1.jpg", "IMG_01.jpg", "IMG_2.jpg",
                            "img_3.jpg", "IMG_4.JPG", "IMG_10.jpg"}));
}

// std::sort needs a strict weak ordering; a broken one corrupts memory, not just order.
TEST(NaturalOrder, IsAStrictTotalOrderOnRandomNames)
{
    // Few building blocks and short names make near-ties likely: names equal but for case, or
    // digit runs equal but for zeros. Length 0 gives the empty name, and the last two blocks are a
    // whole UTF-8 sequence and a lone byte.
    const std::string alphabet[] = {"a", "A", "b", "0", "1", "9", "00", "_", ".", " ", "\xC3\xA9", "\xE9"};
    // The fixed seed gives the same names on each run with the same standard library, so a failure
    // can be repeated.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> length(0, 5);
    std::uniform_int_distribution<size_t> pick(0, std::size(alphabet) - 1);
    Names names;
    for (int i = 0; i < 300; ++i) {
        std::string name;
        for (int k = length(rng); k > 0; --k)
            name += alphabet[pick(rng)];
        names.push_back(name);
    }
    const auto less = files::NaturalLess;
    for (const auto& a : names) {
        EXPECT_FALSE(less(a, a)) << Show(a);
        for (const auto& b : names) {
            if (a != b) {
                // Of two different names exactly one must come first. If neither did, they would
                // count as equal and their place after sorting would depend on the input order.
                ASSERT_NE(less(a, b), less(b, a)) << Show(a) << " vs " << Show(b);
            }
        }
    }
    std::sort(names.begin(), names.end(), less);
    for (size_t i = 0; i < names.size(); ++i) {
        // Each name is compared with all later ones, not just its neighbour. An order running in a
        // circle, a before b before c before a, could pass a check of neighbours only.
        for (size_t j = i + 1; j < names.size(); ++j) {
            if (names[i] != names[j]) {
                ASSERT_TRUE(less(names[i], names[j])) << Show(names[i]) << " vs " << Show(names[j]);
            }
        }
    }
}

// The keyed sort of big folders must give exactly the order of NaturalLess,
// ties between leading zeros and raw bytes included.
TEST(NaturalOrder, KeyedSortGivesTheOrderOfNaturalLess)
{
    // Besides the blocks of the test above there are the bytes right beside the digits, '/' (0x2F)
    // and ':' (0x3A), the edge values 0x7F and 0xFF, and a long digit run. These are the places
    // where a sort key could drift from a direct comparison.
    const std::string alphabet[] = {"a", "A", "b", "0", "1", "9", "00", "07", "123456789012", "_", ".", " ",
                                    "/", ":", "\xC3\xA9", "\xE9", "\x7F", "\xFF"};
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> length(0, 6);
    std::uniform_int_distribution<size_t> pick(0, std::size(alphabet) - 1);
    Names names = {"IMG_10.jpg", "img_3.jpg", "IMG_2.jpg", "IMG_1.jpg", "img_1.jpg", "IMG_01.jpg", "x1y01",
                   "x01y1", "a", "a0", "a00", "a1", "a01", "", "0", "00"};
    for (int i = 0; i < 5000; ++i) {
        std::string name;
        for (int k = length(rng); k > 0; --k)
            name += alphabet[pick(rng)];
        names.push_back(name);
    }
    Names expected = names;
    // NaturalLess leaves no two different names tied, so there is only one correct order, and the
    // two lists can be compared element by element.
    std::stable_sort(expected.begin(), expected.end(), files::NaturalLess);
    files::SortNatural(names);
    EXPECT_EQ(names, expected);
}

// ---- ListFiles / ListSubfolders -----------------------------------------

class ListingTest : public testing::Test {
protected:
    void File(const std::string& name) { WriteFile(dir / name, "x"); }
    void Folder(const std::string& name) { fs::create_directory(dir / name); }
    // The target is stored as given. A relative one is resolved from the folder that holds the
    // link, so "img_2.jpg" means the neighbour in dir, and a target that does not exist gives a
    // dangling link.
    void Link(const std::string& target, const std::string& name) { fs::create_symlink(target, dir / name); }
    // A failed ASSERT in a helper leaves only the helper; the test that called it runs on, already
    // marked as failed.
    void Fifo(const std::string& name) { ASSERT_EQ(mkfifo((dir / name).c_str(), 0600), 0); }
    void Socket(const std::string& name)
    {
        const std::string path = dir / name;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // sun_path is a small fixed array. The strict comparison leaves room for the terminating
        // zero, which the copy below includes with its size + 1.
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Closing the descriptor does not remove the name that bind made, so the socket stays in
        // the folder as an entry to be listed.
        close(fd);
    }

    TempDir dir;
};

TEST_F(ListingTest, ListsOnlyRegularFilesThatMatchInNaturalOrder)
{
    File("IMG_10.JPG");
    File("img_2.jpg");
    File("IMG_3.Jpg");
    File("notes.txt");
    File(".hidden.jpg");
    Folder("folder.jpg");
    Fifo("fifo.jpg"); // opening it would block: the listing must not
    Socket("socket.jpg");
    Link("img_2.jpg", "link.jpg");
    Link("folder.jpg", "folderlink.jpg");
    Link("fifo.jpg", "fifolink.jpg");
    Link("missing.jpg", "dangling.jpg");
    File("\xE9t\xE9.jpg"); // Latin-1 name from an old camera card

    const auto files = files::ListFiles(dir.str(), "*.jpg");
    ASSERT_TRUE(files.has_value());
    // "link.jpg" is listed since a regular file is at its end; links to a folder, a pipe or
    // nothing are not. ".hidden.jpg" fits the pattern but is left out for its dot. The Latin-1
    // name comes last because its first byte is above ASCII.
    EXPECT_EQ(*files, (Names{"img_2.jpg", "IMG_3.Jpg", "IMG_10.JPG", "link.jpg", "\xE9t\xE9.jpg"}));
}

TEST_F(ListingTest, AppliesEveryPartOfAMultiplePattern)
{
    File("a.jpg");
    File("b.PNG");
    File("c.gif");
    EXPECT_EQ(files::ListFiles(dir.str(), "*.jpg; *.png"), (Names{"a.jpg", "b.PNG"}));
    EXPECT_EQ(files::ListFiles(dir.str(), "*.jpg, *.png"), (Names{"a.jpg", "b.PNG"}));
    // An empty pattern gives a list that is present and empty. std::nullopt is kept for a folder
    // that cannot be read, as the tests below require.
    EXPECT_EQ(files::ListFiles(dir.str(), ""), Names{});
}

TEST_F(ListingTest, ReachesTheFolderThroughATrailingSlashOrALink)
{
    Folder("sub");
    WriteFile(dir / "sub/a.jpg", "x");
    Link("sub", "sublink");
    EXPECT_EQ(files::ListFiles(dir / "sub/", "*"), Names{"a.jpg"});
    EXPECT_EQ(files::ListFiles(dir / "sublink", "*"), Names{"a.jpg"});
}

TEST_F(ListingTest, GivesAnEmptyListForAFolderWithoutMatches)
{
    File("a.txt");
    const auto files = files::ListFiles(dir.str(), "*.jpg");
    ASSERT_TRUE(files.has_value());
    EXPECT_TRUE(files->empty());
}

TEST_F(ListingTest, GivesNothingForAMissingFolderOrAFile)
{
    File("plain.jpg");
    Link("missing", "dangling");
    for (const std::string& folder : {dir / "missing", dir / "plain.jpg", dir / "dangling", std::string()}) {
        EXPECT_EQ(files::ListFiles(folder, "*"), std::nullopt) << folder;
        EXPECT_EQ(files::ListSubfolders(folder), std::nullopt) << folder;
    }
}

TEST_F(ListingTest, ListsSubfoldersAndLinksToThemButNotDotFolders)
{
    Folder("b");
    Folder("A");
    Folder("folder10");
    Folder("folder9");
    Folder(".git");
    Folder("\xE9t\xE9");
    Link("b", "linked");
    Link("missing", "dangling");
    File("file");
    Link("file", "filelink");
    Fifo("fifo");

    const auto folders = files::ListSubfolders(dir.str());
    ASSERT_TRUE(folders.has_value());
    // A link to a folder is sorted under its own name, "linked", and not under that of its target
    // "b".
    EXPECT_EQ(*folders, (Names{"A", "b", "folder9", "folder10", "linked", "\xE9t\xE9"}));
}

TEST_F(ListingTest, OneReadGivesTheFilesAndTheSubfoldersAsTheirOwnListingsDo)
{
    File("IMG_10.jpg");
    File("img_2.JPG");
    File(".hidden.jpg");
    Folder("folder10");
    Folder("folder9");
    Folder(".git");
    Link("img_2.JPG", "filelink");
    Link("folder9", "folderlink");
    Link("missing", "dangling");
    Fifo("fifo");

    const auto both = files::ListFolder(dir.str());
    ASSERT_TRUE(both.has_value());
    // Comparing a list with an optional is true only if the optional holds a value, so a failed
    // ListFiles could not pass as an empty folder.
    EXPECT_EQ(both->files, files::ListFiles(dir.str(), "*"));
    EXPECT_EQ(both->subfolders, files::ListSubfolders(dir.str()));
    EXPECT_EQ(both->files, (Names{"filelink", "img_2.JPG", "IMG_10.jpg"}));
    EXPECT_EQ(files::ListFolder(dir / "missing"), std::nullopt);
}

// A read in batches of a few names each: every batch in natural order, the
// batches together the folder's files once each, the subfolders at the end.
TEST_F(ListingTest, AReadInBatchesHandsEveryFileOnceEachBatchInNaturalOrder)
{
    Names made;
    for (int i = 1; i <= 40; ++i)
        made.push_back("IMG_" + std::to_string(i) + (i % 3 ? ".jpg" : ".CR2"));
    for (const std::string& name : made)
        File(name);
    Folder("folder10");
    Folder("folder9");
    Fifo("fifo");
    std::vector<Names> batches;
    files::FileBatches rule;
    rule.names = 4;
    rule.take = [&](Names&& files) { batches.push_back(std::move(files)); };

    const auto subfolders = files::ListFolderInBatches(dir.str(), rule);

    ASSERT_TRUE(subfolders.has_value());
    EXPECT_EQ(*subfolders, (Names{"folder9", "folder10"}));
    // Only more than one batch is asked for, so the exact size of a batch is not fixed by this
    // test.
    EXPECT_GT(batches.size(), 1u);
    Names all;
    for (const Names& batch : batches) {
        EXPECT_FALSE(batch.empty());
        EXPECT_TRUE(std::is_sorted(batch.begin(), batch.end(), files::NaturalLess));
        all.insert(all.end(), batch.begin(), batch.end());
    }
    files::SortNatural(all);
    // A name handed over twice or left out would make the joined list differ. The count below
    // compares with the names made here, in case both ways of reading missed the same file.
    EXPECT_EQ(all, files::ListFiles(dir.str(), "*"));
    EXPECT_EQ(all.size(), made.size());
}

TEST_F(ListingTest, AReadInBatchesOfAFolderThatCannotBeOpenedHandsNothing)
{
    int batches = 0;
    files::FileBatches rule;
    // The callback must not run at all for a missing folder, not even with an empty batch.
    rule.take = [&](Names&&) { ++batches; };
    EXPECT_EQ(files::ListFolderInBatches(dir / "missing", rule), std::nullopt);
    EXPECT_EQ(batches, 0);
}

// ---- IsValidUtf8 -------------------------------------------------------------

struct Utf8Case {
    std::string text;
    bool valid;
};

void PrintTo(const Utf8Case& c, std::ostream* os)
{
    *os << Show(c.text) << (c.valid ? " is valid" : " is not valid");
}

class FolderListingUtf8Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(FolderListingUtf8Test, TellsWellFormedUtf8)
{
    EXPECT_EQ(files::IsValidUtf8(GetParam().text), GetParam().valid);
}

// The refused texts each break one rule. C0 AF and E0 80 AF are longer forms of '/', ED A0 80 is a
// surrogate, and F4 90 80 80 is U+110000, one past the last valid F4 8F BF BF. E2 82 ends too
// early, 80 has no lead byte, and E9 is followed by 't' instead of a continuation byte.
INSTANTIATE_TEST_SUITE_P(Sequences, FolderListingUtf8Test, testing::Values(
    Utf8Case{"", true},
    Utf8Case{"IMG_0001", true},
    Utf8Case{"\xC3\xA9t\xC3\xA9", true},
    Utf8Case{"\xE2\x82\xAC", true},
    Utf8Case{"\xF0\x9D\x84\x9E", true},
    Utf8Case{"\xF4\x8F\xBF\xBF", true},
    Utf8Case{"\xE9t\xE9", false},
    Utf8Case{"\xC0\xAF", false},
    Utf8Case{"\xE0\x80\xAF", false},
    Utf8Case{"\xED\xA0\x80", false},
    Utf8Case{"\xF4\x90\x80\x80", false},
    Utf8Case{"\xE2\x82", false},
    Utf8Case{"\x80", false},
    Utf8Case{"\xFF", false}));

// ---- CleanFolderPath ---------------------------------------------------------

TEST(FolderListingCleanPath, CleansAbsolutePathsLexically)
{
    TempDir dir;
    fs::create_directories(dir / "a/b");
    const std::string a = dir / "a";
    EXPECT_EQ(files::CleanFolderPath("/"), "/");
    EXPECT_EQ(files::CleanFolderPath("//"), "/");
    EXPECT_EQ(files::CleanFolderPath("/.."), "/");
    EXPECT_EQ(files::CleanFolderPath("/./"), "/");
    EXPECT_EQ(files::CleanFolderPath(a + "/"), a);
    // Worked through: the doubled slash shrinks, "." goes, ".." takes away "b", and the last slash
    // is dropped, which leaves a.
    EXPECT_EQ(files::CleanFolderPath(a + "//b/./../"), a);
    EXPECT_EQ(files::CleanFolderPath(dir.str() + "//a///b"), a + "/b");
    // Only the cleaned path has to be a folder. "missing" does not exist, but ".." removes it
    // before that matters.
    EXPECT_EQ(files::CleanFolderPath(a + "/missing/.."), a);
}

TEST(FolderListingCleanPath, KeepsLinksUnresolved)
{
    TempDir dir;
    fs::create_directories(dir / "real/sub");
    fs::create_directory_symlink(dir / "real/sub", dir / "link");
    // With a trailing slash the system would follow the link to real/sub. The result must keep the
    // name the user gave.
    EXPECT_EQ(files::CleanFolderPath(dir / "link/"), dir / "link");
    // Lexically "link/.." is the folder holding the link, not real/.
    EXPECT_EQ(files::CleanFolderPath(dir / "link/.."), dir.str());
}

TEST(FolderListingCleanPath, RefusesEmptyRelativeAndNonFolderTexts)
{
    TempDir dir;
    WriteFile(dir / "file", "x");
    EXPECT_EQ(files::CleanFolderPath(""), std::nullopt);
    EXPECT_EQ(files::CleanFolderPath("."), std::nullopt);
    EXPECT_EQ(files::CleanFolderPath("tmp"), std::nullopt);
    EXPECT_EQ(files::CleanFolderPath(" /tmp"), std::nullopt);
    EXPECT_EQ(files::CleanFolderPath(dir / "file"), std::nullopt);
    EXPECT_EQ(files::CleanFolderPath(dir / "missing"), std::nullopt);
    // The length 3 is needed: without it the literal would end at its first byte and add nothing.
    // Calls that take C strings would stop at the zero byte and see the existing folder, so the
    // whole text has to be refused.
    EXPECT_EQ(files::CleanFolderPath(dir.str() + std::string("\0/x", 3)), std::nullopt);
}
