#include "tests/support/FormsFixture.h"

#include "app/State.h"
#include "files/Settings.h"
#include "options/Form2.h"
#include "toolkit/Application.h"
#include "toolkit/Form.h"
#include "toolkit/PictureBox.h"
#include "viewer/Form1.h"

#include <QApplication>
#include <QBuffer>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QSettings>
#include <QTest>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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
    return viewer;
}

Form2& FormsTest::Options() { return toolkit::Forms::Get<Form2>(); }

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
}

void FormsTest::Retype(const toolkit::TextBox& box, const std::string& text)
{
    QWidget* edit = toolkit::NativeWidget(box);
    static_cast<QLineEdit*>(edit)->selectAll();
    if (text.empty())
        QTest::keyClick(edit, Qt::Key_Backspace);
    else
        QTest::keyClicks(edit, QString::fromStdString(text));
}

void FormsTest::ResizeOuter(toolkit::Form& form, int widthPixels, int heightPixels)
{
    QWidget* window = toolkit::NativeWidget(form);
    const QSize frame = window->frameGeometry().size() - window->size();
    window->resize(widthPixels - frame.width(), heightPixels - frame.height());
}

QImage FormsTest::Shown(const toolkit::PictureBox& box)
{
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
