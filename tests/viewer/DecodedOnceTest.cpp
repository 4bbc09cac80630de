// However a run starts, each picture is decoded once: the read-ahead at
// start, the first step and the steps after it share what was decoded.

#include "tests/support/CameraFiles.h"
#include "tests/support/FormsFixture.h"

#include "options/Form2.h"
#include "pictures/PictureScheduler.h"
#include "toolkit/Form.h"
#include "toolkit/PictureBox.h"
#include "viewer/Form1.h"

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QTest>

#include <fstream>
#include <string>
#include <vector>

namespace {

enum class Start {
    FolderSetInOptions, // no folder stored: typed into Options
    OnStoredFolder,     // the folder an earlier run chose
    OnGivenFolder,      // named on the command line
    OnGivenPicture,     // a picture named on the command line, shown first
    ResizedFirst,       // the window takes another size before its first painting, as a window manager does
    AutoSizeOn,         // "Auto Size Images" ticked before the first painting
};

enum class FirstStep {
    AtOnce,              // while the read-ahead at start is still decoding
    AfterTheReadAhead,   // once it has finished
    BeforeTheListIsIn,   // pressed while the folder is still being read
};

struct OnceCase {
    const char* name;
    Start start;
    FirstStep first;
};

void PrintTo(const OnceCase& c, std::ostream* os) { *os << c.name; }

class DecodedOnceTest : public FormsTest, public ::testing::WithParamInterface<OnceCase> {
protected:
    // Large enough that a decode is still under way when the next event comes.
    static void WritePhoto(const std::string& path, int i, const char* format)
    {
        QImage image(2400, 1600, QImage::Format_RGB32);
        image.fill(Colour(i));
        QPainter painter(&image);
        for (int x = 0; x < image.width(); x += 40)
            painter.fillRect(x, 0, 20, image.height(), Colour(i + 1));
        painter.end();
        ASSERT_TRUE(image.save(QString::fromStdString(path), format, 90));
    }

    // Four JPEGs, a PNG and, where heif-enc runs, a HEIC, in list order.
    std::vector<std::string> MakePhotos()
    {
        std::vector<std::string> names = {"a.jpg", "b.jpg", "c.png", "d.jpg", "e.jpg"};
        for (std::size_t i = 0; i < names.size(); ++i) {
            const bool png = names[i].ends_with(".png");
            WritePhoto(pictures + "/" + names[i], int(i), png ? "PNG" : "JPG");
        }
        QImage heif(1600, 1200, QImage::Format_RGB32);
        heif.fill(Colour(7));
        const std::string encoded = testsupport::EncodeHeif(heif, testsupport::HeifKind::Heic, temp / "");
        if (!encoded.empty()) {
            std::ofstream(pictures + "/f.heic", std::ios::binary) << encoded;
            names.push_back("f.heic");
        }
        return names;
    }
};

TEST_P(DecodedOnceTest, EachPictureIsDecodedOnceFromStartToTheLastStep)
{
    const OnceCase& c = GetParam();
    const std::vector<std::string> names = MakePhotos();
    pictures::testing::WaitUntilIdle();
    const int before = pictures::testing::Counts().started;
    const bool stored = c.start != Start::FolderSetInOptions && c.start != Start::OnGivenFolder &&
                        c.start != Start::OnGivenPicture;
    SeedSettings({{"Text1", stored ? pictures : ""}, {"Text2", "*.jpg;*.png;*.heic"}});

    Form1& viewer = toolkit::Forms::Get<Form1>();
    viewer.Show(); // as main does, and the folder given right after
    // Before any event is handled, so before the box is first painted: a
    // change after that may rightly need its pictures decoded anew.
    if (c.start == Start::ResizedFirst)
        ResizeOuter(viewer, 1000, 700);
    if (c.start == Start::AutoSizeOn)
        Options().Check45.SetValue(1);
    if (c.start == Start::OnGivenFolder)
        viewer.OpenGiven(pictures, "");
    if (c.start == Start::OnGivenPicture)
        viewer.OpenGiven(pictures, pictures + "/b.jpg");
    if (c.first == FirstStep::BeforeTheListIsIn && c.start != Start::FolderSetInOptions)
        Click(viewer.CommandSkip);
    Settle();
    if (c.start == Start::FolderSetInOptions) {
        Options().Text1.SetText(pictures);
        if (c.first == FirstStep::BeforeTheListIsIn)
            Click(viewer.CommandSkip);
        Settle();
    }
    QCoreApplication::processEvents();
    if (c.first == FirstStep::AfterTheReadAhead)
        pictures::testing::WaitUntilIdle();
    // The given picture shows without a step; Next goes on from it.
    const bool given = c.start == Start::OnGivenPicture;
    if (c.first != FirstStep::BeforeTheListIsIn && !given)
        Click(viewer.CommandSkip);

    // Through to the last picture, each looked at until its pixels are in.
    const std::size_t firstShown = given ? 1 : 0;
    for (std::size_t i = firstShown; i < names.size(); ++i) {
        if (i > firstShown) {
            if (c.first == FirstStep::AfterTheReadAhead)
                pictures::testing::WaitUntilIdle();
            Click(viewer.CommandSkip);
        }
        ASSERT_EQ(viewer.Picture1.Tag(), pictures + "/" + names[i]);
        ASSERT_TRUE(WaitForPixels(viewer.Picture1)) << names[i];
        EXPECT_TRUE(viewer.Picture1.PrintedText().empty()) << viewer.Picture1.PrintedText();
    }
    QCoreApplication::processEvents();
    pictures::testing::WaitUntilIdle();

    EXPECT_EQ(pictures::testing::Counts().started - before, int(names.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Starts, DecodedOnceTest,
    ::testing::Values(OnceCase{"FolderSetInOptionsThenNextAtOnce", Start::FolderSetInOptions, FirstStep::AtOnce},
                      OnceCase{"FolderSetInOptionsThenNextLater", Start::FolderSetInOptions, FirstStep::AfterTheReadAhead},
                      OnceCase{"FolderSetInOptionsNextFirst", Start::FolderSetInOptions, FirstStep::BeforeTheListIsIn},
                      OnceCase{"StoredFolderNextAtOnce", Start::OnStoredFolder, FirstStep::AtOnce},
                      OnceCase{"StoredFolderNextLater", Start::OnStoredFolder, FirstStep::AfterTheReadAhead},
                      OnceCase{"StoredFolderNextFirst", Start::OnStoredFolder, FirstStep::BeforeTheListIsIn},
                      OnceCase{"GivenFolderNextAtOnce", Start::OnGivenFolder, FirstStep::AtOnce},
                      OnceCase{"GivenFolderNextLater", Start::OnGivenFolder, FirstStep::AfterTheReadAhead},
                      OnceCase{"GivenPictureNextAtOnce", Start::OnGivenPicture, FirstStep::AtOnce},
                      OnceCase{"GivenPictureNextLater", Start::OnGivenPicture, FirstStep::AfterTheReadAhead},
                      OnceCase{"ResizedThenNextAtOnce", Start::ResizedFirst, FirstStep::AtOnce},
                      OnceCase{"ResizedThenNextLater", Start::ResizedFirst, FirstStep::AfterTheReadAhead},
                      OnceCase{"AutoSizeThenNextAtOnce", Start::AutoSizeOn, FirstStep::AtOnce},
                      OnceCase{"AutoSizeThenNextLater", Start::AutoSizeOn, FirstStep::AfterTheReadAhead}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
