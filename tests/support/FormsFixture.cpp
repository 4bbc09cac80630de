#include "tests/support/FormsFixture.h"

#include "app/State.h"
#include "files/Settings.h"
#include "options/Form2.h"
#include "run/FolderReads.h"
#include "toolkit/Application.h"
#include "toolkit/Form.h"
#include "toolkit/PictureBox.h"
#include "viewer/Form1.h"

#include <QApplication>
#include <QBuffer>
#include <QFont>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QSettings>
#include <QTest>
#include <QWidget>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

void FormsTest::SetUp()
{
    const std::string config = temp / "config";
    std::filesystem::create_directories(config);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    files::ResetSettingsCache();
    pictures = temp / "pictures";
    std::filesystem::create_directories(pictures);
    toolkit::testing::SetMsgBoxHook([this](const std::string& prompt, int) {
        messages.push_back(prompt);
        return answer;
    });
    toolkit::testing::SetEndHook([this] { ++ended; });
}

void FormsTest::TearDown()
{
    toolkit::Forms::UnloadAll();
    QCoreApplication::processEvents(); // forms unloaded by their close box go now
    ResetState();
    toolkit::testing::SetMsgBoxHook(nullptr);
    toolkit::testing::SetEndHook(nullptr);
}

std::string FormsTest::SettingsFile() const { return files::SettingsFilePath("Ostrelle"); }

void FormsTest::SeedSettings(const std::map<std::string, std::string>& values)
{
    QSettings store(QString::fromStdString(SettingsFile()), QSettings::IniFormat);
    for (const auto& [key, value] : values)
        store.setValue(QString::fromStdString("pathData/" + key), QString::fromStdString(value));
    store.sync();
    files::ResetSettingsCache();
}

std::string FormsTest::Stored(const std::string& key) const
{
    QSettings store(QString::fromStdString(SettingsFile()), QSettings::IniFormat);
    const QVariant value = store.value(QString::fromStdString("pathData/" + key));
    return value.isValid() ? value.toString().toStdString() : "<absent>";
}

Form1& FormsTest::StartProgram()
{
    Form1& viewer = toolkit::Forms::Get<Form1>();
    viewer.Show();
    Settle();
    return viewer;
}

Form2& FormsTest::Options()
{
    const bool fresh = !toolkit::Forms::Exists<Form2>();
    Form2& options = toolkit::Forms::Get<Form2>();
    if (fresh)
        Settle();
    return options;
}

// Folders answer off the window's thread; a test goes on once they have.
void FormsTest::Settle()
{
    auto settled = [] {
        if (run::FolderReadsUnderWay() > 0)
            return false;
        if (!toolkit::Forms::Exists<Form2>())
            return true;
        const Form2& options = toolkit::Forms::Get<Form2>();
        return !options.File1.Reading() && !options.Dir1.Reading();
    };
    if (!settled()) {
        EXPECT_TRUE(QTest::qWaitFor(settled, 10000)) << "a folder never answered";
    }
}

Form2& FormsTest::ShowOptions()
{
    Click(toolkit::Forms::Get<Form1>().Command3);
    return Options();
}

void FormsTest::Click(const toolkit::Control& control)
{
    QWidget* widget = toolkit::NativeWidget(control);
    EXPECT_TRUE(widget->isVisible()) << "clicking a control the user cannot see";
    QTest::mouseClick(widget, Qt::LeftButton);
    Settle();
}

void FormsTest::WaitForSorts(Form1& viewer)
{
    EXPECT_TRUE(QTest::qWaitFor([&] { return viewer.SortsUnderWay() == 0 && !viewer.LookingWhereItIs(); }, 20000))
        << "the sorts never finished";
}

void FormsTest::ClickEntry(const toolkit::FileListBox& list, int row)
{
    auto* view = static_cast<QListView*>(toolkit::NativeWidget(list));
    const QModelIndex index = view->model()->index(row, 0);
    view->scrollTo(index);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
}

void FormsTest::Type(const toolkit::TextBox& box, const std::string& text)
{
    QTest::keyClicks(toolkit::NativeWidget(box), QString::fromStdString(text));
    Settle();
}

void FormsTest::Retype(const toolkit::TextBox& box, const std::string& text)
{
    QWidget* edit = toolkit::NativeWidget(box);
    static_cast<QLineEdit*>(edit)->selectAll();
    if (text.empty())
        QTest::keyClick(edit, Qt::Key_Backspace);
    else
        QTest::keyClicks(edit, QString::fromStdString(text));
    Settle();
}

void FormsTest::ResizeOuter(toolkit::Form& form, int widthPixels, int heightPixels)
{
    QWidget* window = toolkit::NativeWidget(form);
    const QSize frame = window->frameGeometry().size() - window->size();
    window->resize(widthPixels - frame.width(), heightPixels - frame.height());
}

bool FormsTest::WaitForPixels(const toolkit::PictureBox& box)
{
    return QTest::qWaitFor([&box] { return !toolkit::testing::LoadPending(box); });
}

QImage FormsTest::Shown(const toolkit::PictureBox& box)
{
    EXPECT_TRUE(WaitForPixels(box)) << "the picture's pixels never came";
    QWidget* widget = toolkit::NativeWidget(box);
    const QImage whole = widget->grab().toImage();
    const int border = (widget->width() - box.InnerWidthPixels()) / 2;
    return whole.copy(border, border, box.InnerWidthPixels(), box.InnerHeightPixels());
}

void FormsTest::MakePicture(const std::string& path, int width, int height, QColor color, bool quadrants)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    if (quadrants) {
        QPainter painter(&image);
        painter.fillRect(width / 2, 0, width - width / 2, height / 2, Qt::green);
        painter.fillRect(0, height / 2, width / 2, height - height / 2, Qt::blue);
        painter.fillRect(width / 2, height / 2, width - width / 2, height - height / 2, Qt::yellow);
    }
    const std::string ext = std::filesystem::path(path).extension().string();
    const char* format = ext == ".png" || ext == ".PNG" ? "PNG" : "JPG";
    // Through a buffer, so that names which are not UTF-8 are written as their bytes.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, 95);
    std::ofstream(path, std::ios::binary).write(bytes.constData(), bytes.size());
}

QColor FormsTest::Colour(int i)
{
    static const QColor colours[] = {QColor(200, 30, 30), QColor(30, 160, 30), QColor(30, 30, 200),
                                     QColor(200, 200, 30), QColor(30, 200, 200), QColor(200, 30, 200),
                                     QColor(120, 60, 20), QColor(20, 120, 60), QColor(60, 20, 120),
                                     QColor(250, 150, 50)};
    return colours[i % 10];
}

void FormsTest::MakePictures(const std::string& folder, const std::vector<std::string>& names)
{
    for (std::size_t i = 0; i < names.size(); ++i)
        MakePicture(folder + "/" + names[i], 64, 48, Colour(int(i)));
}

bool Near(QColor a, QColor b, int tolerance)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

void PrintTo(const DesignedControl& row, std::ostream* os) { *os << row.name; }

std::string DesignedName(const DesignedControl& row)
{
    std::string name;
    for (const char* c = row.name; *c; ++c) {
        if (*c == '(')
            name += "Index";
        else if (std::isalnum(static_cast<unsigned char>(*c)))
            name += *c;
    }
    return name;
}

// The caption of a control that has one, the text of a text box; nothing for the lists.
static std::optional<std::string> CaptionOf(const toolkit::Control& control)
{
    if (auto* c = dynamic_cast<const toolkit::CommandButton*>(&control)) return c->Caption();
    if (auto* c = dynamic_cast<const toolkit::Label*>(&control)) return c->Caption();
    if (auto* c = dynamic_cast<const toolkit::Frame*>(&control)) return c->Caption();
    if (auto* c = dynamic_cast<const toolkit::CheckBox*>(&control)) return c->Caption();
    if (auto* c = dynamic_cast<const toolkit::OptionButton*>(&control)) return c->Caption();
    if (auto* c = dynamic_cast<const toolkit::TextBox*>(&control)) return c->Text();
    return std::nullopt;
}

void ExpectAsDesigned(const toolkit::Form& form, const ControlsByName& controls, const DesignedControl& row)
{
    const auto found = controls.find(row.name);
    ASSERT_NE(found, controls.end()) << "no control " << row.name;
    const toolkit::Control& control = *found->second;
    QWidget* widget = toolkit::NativeWidget(control);

    QWidget* container = toolkit::NativeWidget(form);
    if (std::string(row.container) != "window") {
        const auto frame = controls.find(row.container);
        ASSERT_NE(frame, controls.end()) << "no container " << row.container;
        container = toolkit::NativeWidget(*frame->second);
    }
    EXPECT_EQ(widget->parentWidget(), container) << "not inside " << row.container;

    // The twips read back as set while the pixels agree, so a move of a few twips shows.
    EXPECT_DOUBLE_EQ(control.Left(), row.left);
    EXPECT_DOUBLE_EQ(control.Top(), row.top);
    EXPECT_DOUBLE_EQ(control.Width(), row.width);
    EXPECT_DOUBLE_EQ(control.Height(), row.height);

    const std::optional<std::string> caption = CaptionOf(control);
    if (row.caption) {
        EXPECT_EQ(caption, std::optional<std::string>(row.caption));
    }

    const QFont font = widget->font();
    if (row.font == DesignedControl::Font::Verdana) {
        EXPECT_EQ(font.family(), "Verdana");
        EXPECT_DOUBLE_EQ(font.pointSizeF(), 8.25);
        EXPECT_FALSE(font.bold());
        EXPECT_FALSE(font.italic());
    } else {
        const QFont windowFont = toolkit::NativeWidget(form)->font();
        EXPECT_EQ(font.family(), windowFont.family());
        EXPECT_DOUBLE_EQ(font.pointSizeF(), windowFont.pointSizeF());
        EXPECT_EQ(font.bold(), windowFont.bold());
    }

    EXPECT_EQ(control.Visible(), row.visible);
}
