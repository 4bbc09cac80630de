#include "toolkit/ListControls.h"

#include "files/FolderListing.h"
#include "files/MountTable.h"
#include "run/FolderReads.h"
#include "toolkit/Application.h"
#include "toolkit/detail/Native.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QListView>
#include <QListWidget>
#include <QShowEvent>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>

#include <filesystem>
#include <optional>
#include <utility>
#include <system_error>

namespace toolkit {

using files::CleanPathText;
using files::IsValidUtf8;

namespace {

// Entries are bytes; they become text only here, for display. While the
// folder is read and nothing of it is listed yet, one row says so, and it is
// no entry.
class EntriesModel : public QAbstractListModel {
public:
    void Reset(const run::PictureList* list, bool sayReading)
    {
        beginResetModel();
        list_ = list;
        sayReading_ = sayReading && list && list->state() == run::PictureList::State::Reading && list->Count() == 0;
        endResetModel();
    }
    int rowCount(const QModelIndex& parent) const override
    {
        if (parent.isValid() || !list_)
            return 0;
        return sayReading_ ? 1 : list_->Count();
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (role != Qt::DisplayRole || !list_)
            return {};
        if (sayReading_)
            return QStringLiteral("Reading %1\u2026").arg(ToQt(list_->Folder()));
        if (index.row() >= list_->Count())
            return {};
        return ToQt(list_->Entries()[std::size_t(index.row())]);
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        return sayReading_ ? Qt::NoItemFlags : QAbstractListModel::flags(index);
    }
    bool SaysReading() const { return sayReading_; }

private:
    const run::PictureList* list_ = nullptr;
    bool sayReading_ = false;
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
    const auto clean = CleanPathText(cwd);
    return clean ? *clean : std::string("/");
}

// A folder that answers within this shows its entries without a word first.
constexpr int kSayReadingAfterMs = 150;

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
        if (!Ending() && Click && ListCount() > 0)
            Click();
    };
    QObject::connect(view, &QListView::clicked, raise);
    view->KeyMoved = raise;
    QObject::connect(view->selectionModel(), &QItemSelectionModel::currentChanged, [this](const QModelIndex& current) {
        if (!refilling_)
            selected_ = PathAt(current.isValid() ? current.row() : -1);
    });
    QObject::connect(view->verticalScrollBar(), &QScrollBar::valueChanged, [this] {
        if (!refilling_)
            top_ = PathAt(FileViewOf(d)->indexAt(QPoint(1, 1)).row());
    });
}

std::string FileListBox::PathAt(int position) const
{
    const std::string name = List(position);
    return name.empty() ? std::string() : Path() + "/" + name;
}

FileListBox::~FileListBox()
{
    if (list_)
        list_->Published = nullptr;
}

static EntriesModel* ModelOf(const std::unique_ptr<ControlImpl>& d)
{
    return static_cast<EntriesModel*>(FileViewOf(d)->model());
}

void FileListBox::ShowList(run::PictureList& list)
{
    list_ = &list;
    // Before it is watched: the window that shows it is still being made.
    if (list.Folder().empty())
        list.SetFolder(WorkingFolder());
    list.Published = [this] {
        Refill();
        if (Listed)
            Listed();
    };
    Refill();
}

std::string FileListBox::Path() const { return list_ ? list_->Folder() : std::string(); }
std::string FileListBox::Pattern() const { return list_ ? list_->Pattern() : std::string("*"); }

bool FileListBox::SetPath(const std::string& folder)
{
    if (!list_)
        return false;
    list_->SetFolder(folder); // kept as given: the viewer joins it as it stands
    return true;
}

bool FileListBox::SetPattern(const std::string& pattern)
{
    if (!list_ || pattern.empty())
        return false;
    list_->SetPattern(pattern);
    return true;
}

// A folder that is slow to answer says so after a moment; a quick one never
// flickers. As more of a folder comes, what the user looked at stays.
void FileListBox::Refill()
{
    FileView* view = FileViewOf(d);
    refilling_ = true;
    ModelOf(d)->Reset(list_, false);
    const int top = top_.empty() ? -1 : Find(top_);
    if (top >= 0)
        view->scrollTo(view->model()->index(top, 0), QAbstractItemView::PositionAtTop);
    const int selected = selected_.empty() ? -1 : Find(selected_);
    if (selected >= 0)
        view->setCurrentIndex(view->model()->index(selected, 0));
    refilling_ = false;
    if (!Reading() || ListCount() > 0)
        return;
    const std::string folder = list_->Folder();
    QTimer::singleShot(kSayReadingAfterMs, view, [this, folder] {
        if (Reading() && ListCount() == 0 && list_->Folder() == folder && !ModelOf(d)->SaysReading())
            ModelOf(d)->Reset(list_, true);
    });
}

bool FileListBox::Reading() const { return list_ && list_->state() == run::PictureList::State::Reading; }

int FileListBox::ListCount() const { return list_ ? list_->Count() : 0; }

std::string FileListBox::List(int position) const
{
    if (!list_ || position < 0 || position >= list_->Count())
        return {};
    return list_->Entries()[std::size_t(position)];
}

int FileListBox::Find(const std::string& path, int hint) const { return list_ ? list_->Find(path, hint) : -1; }

void FileListBox::Forget(const std::string& path)
{
    if (list_)
        list_->Forget(path);
}

void FileListBox::Add(const std::string& path)
{
    if (list_)
        list_->Add(path);
}

int FileListBox::ListIndex() const
{
    const QModelIndex current = FileViewOf(d)->currentIndex();
    return current.isValid() && current.row() < ListCount() ? current.row() : -1;
}

void FileListBox::SetListIndex(int position)
{
    FileView* view = FileViewOf(d);
    const QModelIndex index = position < ListCount() ? view->model()->index(position, 0) : QModelIndex();
    if (!index.isValid()) {
        view->clearSelection();
        view->setCurrentIndex(QModelIndex());
        return;
    }
    const bool same = PathAt(position) == selected_ && view->currentIndex() == index;
    view->setCurrentIndex(index);
    if (!same)
        view->scrollTo(index);
}

// --- DirListBox ---------------------------------------------------------------

// The icon theme is read on the first folder icon asked for, which takes
// longer than the rest of the program's start: the rows get their icons once
// the list is on screen.
class DirView : public KeyedList<QListWidget> {
public:
    std::function<void()> Shown;

protected:
    void showEvent(QShowEvent* event) override
    {
        KeyedList<QListWidget>::showEvent(event);
        if (Shown)
            Shown();
    }
};

static DirView* DirViewOf(const std::unique_ptr<ControlImpl>& d) { return static_cast<DirView*>(d->widget.data()); }

static constexpr int FolderRole = Qt::UserRole;
static constexpr int OnPathRole = Qt::UserRole + 1; // the folder or one of its ancestors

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
    view->Shown = [this] { ShowIcons(); };
    path_ = WorkingFolder();
    Refill({});
    SetPath(path_);
}

std::string DirListBox::Path() const { return path_; }

bool DirListBox::Reading() const { return !asked_.empty(); }

// The folder moves, and Change is raised, only once it answers as a folder.
bool DirListBox::SetPath(const std::string& folder)
{
    const auto clean = CleanPathText(folder);
    if (!clean)
        return false;
    if (*clean == path_ && asked_.empty() && filled_)
        return true;
    asked_ = *clean;
    std::weak_ptr<bool> alive = alive_;
    run::ReadFolder(run::FileSystem(), *clean, [this, alive, clean = *clean](const std::optional<std::vector<std::string>>& read) {
        toolkit::PostToWindow([this, alive, clean, read] {
            if (alive.expired() || asked_ != clean)
                return;
            asked_.clear();
            if (!read)
                return;
            filled_ = true;
            const bool moved = clean != path_;
            path_ = clean;
            Refill(*read);
            if (moved && !Ending() && Change)
                Change();
        });
    });
    return true;
}

static QListWidgetItem* AddFolderRow(QListWidget* view, const std::string& label, const std::string& folder,
                                     int depth, bool onPath)
{
    auto* item = new QListWidgetItem(QString(depth * 2, QLatin1Char(' ')) + ToQt(label));
    item->setData(FolderRole, QByteArray::fromStdString(folder));
    item->setData(OnPathRole, onPath);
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
    int depth = 0;
    for (const std::string& folder : chain) {
        const std::string name = folder == "/" ? folder : std::filesystem::path(folder).filename().string();
        QListWidgetItem* item = AddFolderRow(view, name, folder, depth++, true);
        if (folder == path_)
            view->setCurrentItem(item);
    }
    for (const std::string& name : subfolders)
        AddFolderRow(view, name, (path_ == "/" ? "" : path_) + "/" + name, depth, false);
    if (view->isVisible())
        ShowIcons();
}

// Each row shares one of two icons: an icon of its own per row costs a folder
// of many subfolders hundreds of megabytes.
void DirListBox::ShowIcons()
{
    DirView* view = DirViewOf(d);
    if (view->count() == 0 || !view->item(0)->icon().isNull())
        return;
    const QIcon open = view->style()->standardIcon(QStyle::SP_DirOpenIcon);
    const QIcon closed = view->style()->standardIcon(QStyle::SP_DirIcon);
    for (int row = 0; row < view->count(); ++row) {
        QListWidgetItem* item = view->item(row);
        item->setIcon(item->data(OnPathRole).toBool() ? open : closed);
    }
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
