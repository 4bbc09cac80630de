#include "toolkit/ListControls.h"

#include "files/FolderListing.h"
#include "files/MountTable.h"
#include "toolkit/Application.h"
#include "toolkit/detail/Native.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QListView>
#include <QListWidget>
#include <QStyle>
#include <QTimer>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <system_error>

namespace toolkit {

using files::CleanFolderPath;
using files::FolderEntries;
using files::IsValidUtf8;
using files::ListFolder;

namespace {

// Entries are bytes; they become text only here, for display.
class EntriesModel : public QAbstractListModel {
public:
    void Reset(const std::vector<std::string>* entries)
    {
        beginResetModel();
        entries_ = entries;
        endResetModel();
    }
    int rowCount(const QModelIndex& parent) const override
    {
        return parent.isValid() || !entries_ ? 0 : int(entries_->size());
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (role != Qt::DisplayRole || !entries_ || index.row() >= int(entries_->size()))
            return {};
        return ToQt((*entries_)[std::size_t(index.row())]);
    }

private:
    const std::vector<std::string>* entries_ = nullptr;
};

// A list that tells when the user moved the selection with the keyboard.
template <class Base> class KeyedList : public Base {
public:
    std::function<void()> KeyMoved;
    std::function<void()> KeyOpened;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        const QModelIndex before = this->currentIndex();
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && KeyOpened) {
            KeyOpened();
            return;
        }
        Base::keyPressEvent(event);
        if (this->currentIndex() != before && this->currentIndex().isValid() && KeyMoved)
            KeyMoved();
    }
};

std::string WorkingFolder()
{
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    const auto clean = CleanFolderPath(cwd);
    return clean ? *clean : std::string("/");
}

bool IsFullPath(const std::string& folder) { return !folder.empty() && folder.front() == '/'; }

// One read of a folder serves the file list and the folder list alike, for
// as long as the event that read it lasts and the folder stays as it was: so
// the Options window's start, which sets the folder, the folder list and the
// pattern in turn, reads the folder once.
class FolderReads {
public:
    static std::optional<FolderEntries> Read(const std::string& folder)
    {
        static FolderReads reads;
        return reads.Get(folder);
    }

private:
    struct Stamp {
        dev_t device;
        ino_t inode;
        timespec modified, changed;
        bool operator==(const Stamp& o) const
        {
            return device == o.device && inode == o.inode && modified.tv_sec == o.modified.tv_sec &&
                   modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
                   changed.tv_nsec == o.changed.tv_nsec;
        }
    };

    std::optional<FolderEntries> Get(const std::string& folder)
    {
        struct stat st;
        if (folder.find('\0') != std::string::npos || ::stat(folder.c_str(), &st) != 0)
            return std::nullopt;
        const Stamp now{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
        if (last_ && last_->first == now)
            return last_->second;
        std::optional<FolderEntries> read = ListFolder(folder);
        if (!read)
            return std::nullopt;
        if (!last_)
            QTimer::singleShot(0, qApp, [this] { last_.reset(); });
        last_.emplace(now, *read);
        return read;
    }

    std::optional<std::pair<Stamp, FolderEntries>> last_;
};

std::vector<std::string> Matching(const std::vector<std::string>& names, const std::string& pattern)
{
    std::vector<std::string> out;
    for (const std::string& name : names) {
        if (files::MatchesPattern(name, pattern))
            out.push_back(name);
    }
    return out;
}

} // namespace

// --- FileListBox --------------------------------------------------------------

using FileView = KeyedList<QListView>;

static FileView* FileViewOf(const std::unique_ptr<ControlImpl>& d) { return static_cast<FileView*>(d->widget.data()); }

FileListBox::FileListBox() : Control(new FileView)
{
    FileView* view = FileViewOf(d);
    auto* model = new EntriesModel;
    model->setParent(view);
    view->setModel(model);
    view->setUniformItemSizes(true);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    auto raise = [this] {
        if (!Ending() && Click)
            Click();
    };
    QObject::connect(view, &QListView::clicked, raise);
    view->KeyMoved = raise;
    path_ = WorkingFolder();
    Refill();
}

std::string FileListBox::Path() const { return path_; }
std::string FileListBox::Pattern() const { return pattern_; }

bool FileListBox::SetPath(const std::string& folder)
{
    if (!IsFullPath(folder))
        return false;
    const auto read = FolderReads::Read(folder);
    if (!read)
        return false;
    path_ = folder; // kept as given: the viewer joins it as it stands
    Fill(Matching(read->files, pattern_));
    return true;
}

bool FileListBox::SetPattern(const std::string& pattern)
{
    if (pattern.empty())
        return false;
    pattern_ = pattern;
    Refill();
    return true;
}

void FileListBox::Refill()
{
    const auto read = FolderReads::Read(path_);
    Fill(read ? Matching(read->files, pattern_) : std::vector<std::string>{});
}

void FileListBox::Fill(std::vector<std::string> entries)
{
    entries_ = std::move(entries);
    static_cast<EntriesModel*>(FileViewOf(d)->model())->Reset(&entries_);
}

int FileListBox::ListCount() const { return int(entries_.size()); }

std::string FileListBox::List(int position) const
{
    if (position < 0 || position >= int(entries_.size()))
        return {};
    return entries_[std::size_t(position)];
}

int FileListBox::ListIndex() const
{
    const QModelIndex current = FileViewOf(d)->currentIndex();
    return current.isValid() ? current.row() : -1;
}

void FileListBox::SetListIndex(int position)
{
    FileView* view = FileViewOf(d);
    const QModelIndex index = view->model()->index(position, 0);
    if (!index.isValid()) {
        view->clearSelection();
        view->setCurrentIndex(QModelIndex());
        return;
    }
    view->setCurrentIndex(index);
    view->scrollTo(index);
}

// --- DirListBox ---------------------------------------------------------------

using DirView = KeyedList<QListWidget>;

static DirView* DirViewOf(const std::unique_ptr<ControlImpl>& d) { return static_cast<DirView*>(d->widget.data()); }

static constexpr int FolderRole = Qt::UserRole;

DirListBox::DirListBox() : Control(new DirView)
{
    DirView* view = DirViewOf(d);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QObject::connect(view, &QListWidget::doubleClicked, [this](const QModelIndex& index) {
        if (!Ending())
            Open(index.row());
    });
    view->KeyOpened = [this] {
        if (!Ending())
            Open(DirViewOf(d)->currentRow());
    };
    path_ = WorkingFolder();
    const auto read = FolderReads::Read(path_);
    Refill(read ? read->subfolders : std::vector<std::string>{});
}

std::string DirListBox::Path() const { return path_; }

bool DirListBox::SetPath(const std::string& folder)
{
    const auto clean = CleanFolderPath(folder);
    const auto read = clean ? FolderReads::Read(*clean) : std::nullopt;
    if (!read)
        return false;
    if (*clean == path_)
        return true;
    path_ = *clean;
    Refill(read->subfolders);
    if (!Ending() && Change)
        Change();
    return true;
}

// Each row shares one of two icons: an icon of its own per row costs a folder
// of many subfolders hundreds of megabytes.
static QListWidgetItem* AddFolderRow(QListWidget* view, const std::string& label, const std::string& folder,
                                     int depth, const QIcon& icon)
{
    auto* item = new QListWidgetItem(QString(depth * 2, QLatin1Char(' ')) + ToQt(label));
    item->setData(FolderRole, QByteArray::fromStdString(folder));
    item->setIcon(icon);
    view->addItem(item);
    return item;
}

void DirListBox::Refill(const std::vector<std::string>& subfolders)
{
    DirView* view = DirViewOf(d);
    view->clear();
    // The folder and its ancestors, root first, then its subfolders.
    std::vector<std::string> chain;
    for (std::filesystem::path p = path_; ; p = p.parent_path()) {
        chain.insert(chain.begin(), p.string());
        if (p == p.parent_path())
            break;
    }
    const QIcon open = view->style()->standardIcon(QStyle::SP_DirOpenIcon);
    const QIcon closed = view->style()->standardIcon(QStyle::SP_DirIcon);
    int depth = 0;
    for (const std::string& folder : chain) {
        const std::string name = folder == "/" ? folder : std::filesystem::path(folder).filename().string();
        QListWidgetItem* item = AddFolderRow(view, name, folder, depth++, open);
        if (folder == path_)
            view->setCurrentItem(item);
    }
    for (const std::string& name : subfolders)
        AddFolderRow(view, name, (path_ == "/" ? "" : path_) + "/" + name, depth, closed);
}

void DirListBox::Open(int row)
{
    QListWidgetItem* item = DirViewOf(d)->item(row);
    if (!item)
        return;
    const std::string folder = item->data(FolderRole).toByteArray().toStdString();
    // Folders are typed and stored as text, so a name that is not text cannot be entered.
    if (!IsValidUtf8(folder))
        return;
    SetPath(folder);
}

// --- DriveListBox -------------------------------------------------------------

DriveListBox::DriveListBox() : Control(new QComboBox)
{
    auto* box = static_cast<QComboBox*>(d->widget.data());
    // From the mount table alone: asking a mount for its state waits as long as
    // a stopped network or FUSE mount keeps its answer back.
    for (const std::string& root : files::MountRoots())
        box->addItem(ToQt(root));
    box->setCurrentIndex(box->findText(QStringLiteral("/")));
}

} // namespace toolkit
