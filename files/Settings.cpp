// The settings file is read and edited here directly, in the INI dialect QSettings
// writes, rather than through QSettings: QSettings keeps a per-process cache that
// it refreshes only when the file's size or timestamp changes, so another copy of
// the program could have its keys undone, and it reports failures without a cause.
// Editing the one entry in place keeps every other byte of the file as it was.

#include "files/Settings.h"

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QLockFile>
#include <QString>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <string_view>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

namespace {

std::mutex g_mutex;               // guards the state below and serialises writers in this process
std::set<std::string> g_checked;  // files already checked for damage by this process
std::string g_notice;             // what the user should hear of once
// Keys a failed read answered with the caller's default: writing that default
// back must not replace the value the file still holds.
std::set<std::tuple<std::string, std::string, std::string, std::string>> g_unread;
bool g_lockStuck = false;         // the lock could not be had last time: do not wait again

// Beyond this a file is no settings file of ours: reading and rewriting it
// would cost seconds at every start and keystroke.
constexpr off_t kMaxFileSize = 1 << 20;

constexpr size_t npos = std::string::npos;

// ---- paths and errors ----------------------------------------------------------

std::string ConfigHome()
{
    std::string home;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
        home = xdg; // a relative value is invalid and ignored, as XDG asks
    } else {
        const char* h = std::getenv("HOME");
        if (!h || !*h) {
            const passwd* pw = getpwuid(getuid());
            h = pw && pw->pw_dir ? pw->pw_dir : "/";
        }
        home = std::string(h) + "/.config";
    }
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return home;
}

std::string ParentOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Reason(int err)
{
    switch (err) {
    case ENOTDIR: return "not a folder";
    case EROFS: return "read-only filesystem";
    case ENOSPC: return "disk full";
    default: return std::strerror(err);
    }
}

// Creates dir and its missing parents; 0 or an errno.
int MakeFolders(const std::string& dir)
{
    struct stat st;
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT)
        return errno;
    const std::string parent = ParentOf(dir);
    if (parent != dir)
        if (const int err = MakeFolders(parent))
            return err;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    if (stat(dir.c_str(), &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// ---- reading the file --------------------------------------------------------

struct Stored {
    enum class State {
        Missing,  // no file: an empty store
        Ok,       // read whole
        Damaged,  // not a regular file: kept aside
        TooLarge, // beyond kMaxFileSize: kept aside
        Failed,   // opening or reading failed (err): an error, the file stays as it is
    } state = State::Missing;
    std::string bytes;
    int err = 0;
};

Stored ReadStore(const std::string& path)
{
    using State = Stored::State;
    // O_NONBLOCK: a FIFO in place of the file must not hang the program.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return {};
        return {State::Failed, {}, errno};
    }
    Stored result{State::Ok, {}};
    struct stat st;
    if (fstat(fd, &st) != 0) {
        result = {State::Failed, {}, errno};
    } else if (!S_ISREG(st.st_mode)) {
        result.state = State::Damaged;
    } else if (st.st_size > kMaxFileSize) {
        result.state = State::TooLarge;
    }
    char buf[16384];
    while (result.state == State::Ok) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result = {State::Failed, {}, errno};
            break;
        }
        result.bytes.append(buf, static_cast<size_t>(n));
        if (result.bytes.size() > size_t(kMaxFileSize))
            result = {State::TooLarge, {}}; // grew while we read
    }
    close(fd);
    return result;
}

// ---- the INI dialect --------------------------------------------------------------

bool IsIniSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsIniSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsIniSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

// Keys and section names: '/' is written as '\', anything outside [A-Za-z0-9_.-] as
// %XX (Latin-1) or %UXXXX, the way QSettings does.
std::string EscapeKey(const std::string& key)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const QChar qc : QString::fromStdString(key)) {
        const char16_t ch = qc.unicode();
        if (ch == '/') {
            out += '\\';
        } else if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')
                   || ch == '_' || ch == '-' || ch == '.') {
            out += static_cast<char>(ch);
        } else if (ch <= 0xFF) {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        } else {
            out += "%U";
            for (int shift = 12; shift >= 0; shift -= 4)
                out += hex[(ch >> shift) & 15];
        }
    }
    return out;
}

QString UnescapeKey(std::string_view raw)
{
    const QString text = QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
    QString out;
    for (qsizetype i = 0; i < text.size();) {
        const QChar c = text.at(i);
        if (c == u'\\') {
            out += u'/';
            ++i;
            continue;
        }
        if (c == u'%' && i + 1 < text.size()) {
            const bool wide = text.at(i + 1) == u'U';
            const qsizetype first = i + (wide ? 2 : 1), digits = wide ? 4 : 2;
            if (first + digits <= text.size()) {
                bool ok = false;
                const ushort code = text.mid(first, digits).toUShort(&ok, 16);
                if (ok) {
                    out += QChar(code);
                    i = first + digits;
                    continue;
                }
            }
        }
        out += c;
        ++i;
    }
    return out;
}

QString SectionFromHeader(std::string_view name)
{
    // [General] holds keys without a section; a section really named General is [%General].
    if (EqualsNoCase(name, "general"))
        return QString();
    if (EqualsNoCase(name, "%general"))
        return QString::fromUtf8(name.data() + 1, static_cast<qsizetype>(name.size() - 1));
    return UnescapeKey(name);
}

std::string SectionHeader(const std::string& section)
{
    if (section.empty())
        return "[General]";
    if (EqualsNoCase(section, "general"))
        return "[%" + section + "]";
    return "[" + EscapeKey(section) + "]";
}

void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp >= 0xD800 && cp <= 0xDFFF)
        cp = 0xFFFD; // a lone surrogate has no UTF-8 form
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Values work on bytes so that UTF-8 passes through unchanged (as QSettings writes
// it) and even bytes that are not UTF-8 come back as they went in.
std::string EscapeValue(const std::string& value)
{
    // A leading '@' marks typed values; a plain text starting with '@' gets doubled.
    const std::string text = (!value.empty() && value[0] == '@') ? "@" + value : value;
    std::string out;
    bool quote = false;
    bool escapeHexDigit = false; // after \xNN or \0 a hex digit would extend the escape
    const auto hexEscape = [&](unsigned char c) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%x", c);
        out += buf;
    };
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ';' || c == ',' || c == '=')
            quote = true;
        if (escapeHexDigit && IsHexDigit(ch)) {
            hexEscape(c);
            continue;
        }
        escapeHexDigit = false;
        switch (c) {
        case '\0': out += "\\0"; escapeHexDigit = true; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '"':
        case '\\':
            out += '\\';
            out += ch;
            break;
        default:
            if (c <= 0x1F) {
                hexEscape(c);
                escapeHexDigit = true;
            } else {
                out += ch;
            }
        }
    }
    if (quote || (!out.empty() && (out.front() == ' ' || out.back() == ' ')))
        out = '"' + out + '"';
    return out;
}

// Decodes typed values that QSettings may have written; nullopt for @Invalid().
std::optional<std::string> DecodeTyped(const std::string& s)
{
    if (s.empty() || s[0] != '@')
        return s;
    if (s.back() == ')') {
        if (s.rfind("@ByteArray(", 0) == 0)
            return s.substr(11, s.size() - 12);
        if (s == "@Invalid()")
            return std::nullopt;
        if (s.rfind("@Variant(", 0) == 0) {
            QByteArray data = QString::fromStdString(s.substr(9, s.size() - 10)).toLatin1();
            QDataStream stream(&data, QIODevice::ReadOnly);
            stream.setVersion(QDataStream::Qt_4_0);
            QVariant v;
            stream >> v;
            return v.toString().toStdString();
        }
    }
    if (s.rfind("@@", 0) == 0)
        return s.substr(1);
    return s;
}

// The value part of an entry: quotes, backslash escapes, and unquoted commas, which
// make a list (read here as its items joined by ", ").
std::optional<std::string> UnescapeValue(std::string_view raw)
{
    std::vector<std::string> items;
    std::string cur;
    bool isList = false, inQuotes = false, curQuoted = false;
    size_t i = 0, chopLimit = 0;
    const auto skipBlanks = [&] {
        while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t'))
            ++i;
        chopLimit = cur.size();
    };
    const auto chopTrailing = [&] {
        while (cur.size() > chopLimit && (cur.back() == ' ' || cur.back() == '\t'))
            cur.pop_back();
    };
    bool chopAtEnd = true;
    skipBlanks();
    while (i < raw.size()) {
        const char c = raw[i];
        if (c == '\\') {
            if (++i >= raw.size()) {
                chopAtEnd = false;
                break;
            }
            const char e = raw[i++];
            switch (e) {
            case 'a': cur += '\a'; break;
            case 'b': cur += '\b'; break;
            case 'f': cur += '\f'; break;
            case 'n': cur += '\n'; break;
            case 'r': cur += '\r'; break;
            case 't': cur += '\t'; break;
            case 'v': cur += '\v'; break;
            case '"': case '?': case '\'': case '\\': cur += e; break;
            case 'x':
                if (i < raw.size() && IsHexDigit(raw[i])) {
                    unsigned value = 0;
                    while (i < raw.size() && IsHexDigit(raw[i]))
                        value = (value << 4) + HexValue(raw[i++]);
                    AppendUtf8(cur, value & 0xFFFF);
                }
                break;
            case '\n':
            case '\r':
                // A line continuation; swallow the other half of a \r\n or \n\r.
                if (i < raw.size() && (raw[i] == '\n' || raw[i] == '\r') && raw[i] != e)
                    ++i;
                break;
            default:
                if (e >= '0' && e <= '7') {
                    unsigned value = e - '0';
                    while (i < raw.size() && raw[i] >= '0' && raw[i] <= '7')
                        value = (value << 3) + (raw[i++] - '0');
                    AppendUtf8(cur, value & 0xFFFF);
                }
                break; // an unknown escape is dropped
            }
            chopLimit = cur.size(); // escaped blanks are kept
        } else if (c == '"') {
            ++i;
            curQuoted = true;
            inQuotes = !inQuotes;
            if (!inQuotes)
                skipBlanks();
        } else if (c == ',' && !inQuotes) {
            if (!curQuoted)
                chopTrailing();
            isList = true;
            items.push_back(std::move(cur));
            cur.clear();
            curQuoted = false;
            ++i;
            skipBlanks();
        } else {
            size_t j = i + 1;
            while (j < raw.size() && raw[j] != '\\' && raw[j] != '"' && raw[j] != ',')
                ++j;
            cur.append(raw.substr(i, j - i));
            i = j;
        }
    }
    if (chopAtEnd && !curQuoted)
        chopTrailing();
    if (!isList)
        return DecodeTyped(cur);
    items.push_back(std::move(cur));
    std::string joined;
    for (size_t k = 0; k < items.size(); ++k) {
        if (k)
            joined += ", ";
        if (auto item = DecodeTyped(items[k]))
            joined += *item;
    }
    return joined;
}

// One logical line: a header or an entry, past blanks and ';' comments. A
// backslash escapes the next byte (line ends included), an unquoted ';' starts
// a comment. A quote still open at the end of its line sets unclosed: read on,
// it would swallow every later key.
bool NextLine(const std::string& d, size_t& pos, size_t& begin, size_t& end, size_t& equals, bool& unclosed)
{
    const size_t n = d.size();
    for (;;) {
        while (pos < n && IsIniSpace(d[pos]))
            ++pos;
        if (pos >= n)
            return false;
        if (d[pos] != ';')
            break;
        while (pos < n && d[pos] != '\n' && d[pos] != '\r')
            ++pos;
    }
    begin = pos;
    equals = npos;
    unclosed = false;
    bool inQuotes = false;
    while (pos < n) {
        const char c = d[pos];
        if (c == '\n' || c == '\r' || (c == ';' && !inQuotes))
            break;
        if (c == '=' && !inQuotes && equals == npos) {
            equals = pos;
        } else if (c == '"') {
            inQuotes = !inQuotes;
        } else if (c == '\\' && pos + 1 < n) {
            ++pos;
            if (pos + 1 < n && ((d[pos] == '\n' && d[pos + 1] == '\r') || (d[pos] == '\r' && d[pos + 1] == '\n')))
                ++pos;
        }
        ++pos;
    }
    unclosed = inQuotes;
    end = pos;
    return true;
}

struct Item {
    bool header = false;
    size_t begin = 0, end = 0; // the logical line
    size_t valueBegin = 0;     // entries: just after '='
    QString section;           // the section it opens or belongs to
    QString key;               // entries only
};

struct Document {
    std::vector<Item> items;
    bool ok = true; // false where QSettings would report a FormatError
};

Document Parse(const std::string& d)
{
    Document doc;
    size_t pos = d.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    size_t begin, end, equals;
    bool unclosed = false;
    QString section;
    while (NextLine(d, pos, begin, end, equals, unclosed)) {
        const std::string_view line(d.data() + begin, end - begin);
        if (unclosed)
            doc.ok = false;
        if (line.front() == '[') {
            size_t close = line.find(']');
            if (close == npos) {
                doc.ok = false;
                close = line.size();
            }
            section = SectionFromHeader(Trim(line.substr(1, close - 1)));
            doc.items.push_back({true, begin, end, 0, section, {}});
        } else if (equals == npos) {
            doc.ok = false;
        } else {
            const std::string_view key = Trim(std::string_view(d).substr(begin, equals - begin));
            if (!key.empty())
                doc.items.push_back({false, begin, end, equals + 1, section, UnescapeKey(key)});
        }
    }
    return doc;
}

QString SectionName(const std::string& section)
{
    return QString::fromStdString(section);
}

// The position just past the end of the physical line holding pos.
size_t LineEnd(const std::string& d, size_t pos)
{
    while (pos < d.size() && d[pos] != '\n' && d[pos] != '\r')
        ++pos;
    if (pos < d.size()) {
        const char first = d[pos++];
        if (pos < d.size() && (d[pos] == '\n' || d[pos] == '\r') && d[pos] != first)
            ++pos;
    }
    return pos;
}

// The file with key set to value and every other byte as it was.
std::string Edit(const std::string& d, const Document& doc, const std::string& section,
                 const std::string& key, const std::string& value)
{
    const QString wantSection = SectionName(section), wantKey = QString::fromStdString(key);
    const std::string entry = EscapeKey(key) + "=" + EscapeValue(value);
    std::vector<const Item*> matches;
    const Item* lastInSection = nullptr;
    for (const Item& item : doc.items) {
        if (item.section != wantSection)
            continue;
        lastInSection = &item;
        if (!item.header && item.key == wantKey)
            matches.push_back(&item);
    }
    std::string out = d;
    if (!matches.empty()) {
        // Later duplicates would win on reading: drop them, then rewrite the first.
        for (size_t k = matches.size(); k-- > 1;) {
            const Item& dup = *matches[k];
            size_t stop = dup.end;
            size_t rest = stop;
            while (rest < out.size() && (out[rest] == ' ' || out[rest] == '\t'))
                ++rest;
            if (rest == out.size() || out[rest] == '\n' || out[rest] == '\r')
                stop = LineEnd(out, rest);
            out.erase(dup.begin, stop - dup.begin);
        }
        // Blanks before an inline comment stay with the comment.
        size_t stop = matches[0]->end;
        while (stop > matches[0]->valueBegin && (out[stop - 1] == ' ' || out[stop - 1] == '\t'))
            --stop;
        out.replace(matches[0]->begin, stop - matches[0]->begin, entry);
        return out;
    }
    if (lastInSection) {
        const size_t at = LineEnd(out, lastInSection->end);
        const bool needsBreak = at == out.size() && !out.empty() && out.back() != '\n' && out.back() != '\r';
        out.insert(at, (needsBreak ? "\n" : "") + entry + "\n");
        return out;
    }
    if (!out.empty() && out.back() != '\n' && out.back() != '\r')
        out += '\n';
    if (!out.empty() && Trim(out).size() > 0)
        out += '\n';
    out += SectionHeader(section) + "\n" + entry + "\n";
    return out;
}

std::optional<std::string> Lookup(const std::string& d, const Document& doc, const std::string& section,
                                  const std::string& key)
{
    const QString wantSection = SectionName(section), wantKey = QString::fromStdString(key);
    const Item* found = nullptr;
    for (const Item& item : doc.items)
        if (!item.header && item.section == wantSection && item.key == wantKey)
            found = &item; // the last one wins, as in QSettings
    if (!found)
        return std::nullopt;
    return UnescapeValue(std::string_view(d).substr(found->valueBegin, found->end - found->valueBegin));
}

// ---- keeping damage aside, writing ----------------------------------------------

// Renames path to path.bad, or .bad.1, .bad.2, ... : an earlier one is never replaced.
int KeepAside(const std::string& path, std::string* kept = nullptr)
{
    for (int n = 0; n < 1000; ++n) {
        const std::string target = path + ".bad" + (n ? "." + std::to_string(n) : "");
        if (kept)
            *kept = target;
        if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL && errno != ENOSYS)
            return errno;
        // A filesystem without RENAME_NOREPLACE: look first, then rename.
        struct stat st;
        if (lstat(target.c_str(), &st) == 0)
            continue;
        return rename(path.c_str(), target.c_str()) == 0 ? 0 : errno;
    }
    return EEXIST;
}

// Only a file read whole can be judged: a read that failed says nothing about it.
bool IsDamaged(const Stored& stored)
{
    using State = Stored::State;
    return stored.state == State::Damaged || stored.state == State::TooLarge
           || (stored.state == State::Ok && !Parse(stored.bytes).ok);
}

// Keeps a damaged file aside; a file too large to be ours is worth a word to the user.
int KeepDamageAside(const std::string& path, const Stored& stored)
{
    std::string kept;
    const int err = KeepAside(path, &kept);
    if (!err && stored.state == Stored::State::TooLarge && g_notice.empty())
        g_notice = "The settings file " + path + " is larger than 1 MiB and was not read; it is kept as " + kept;
    return err;
}

// Once per process and file, before its first use. A read that fails is tried
// again at the next use.
void CheckOnce(const std::string& path)
{
    if (g_checked.count(path))
        return;
    const Stored stored = ReadStore(path);
    if (stored.state == Stored::State::Failed)
        return;
    g_checked.insert(path);
    if (IsDamaged(stored))
        KeepDamageAside(path, stored); // on failure reads still see an empty store, and a write retries
}

// ---- the lock and the litter of killed writers ------------------------------------

// A writer killed between creating the lock file and writing its process id
// into it leaves an empty lock that QLockFile counts as live for 30 seconds.
// A live writer fills it within microseconds, so one still empty a moment
// later is stale.
void TakeOverEmptyLock(const std::string& lock)
{
    struct stat st;
    if (lstat(lock.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0)
        return;
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        struct stat now;
        if (lstat(lock.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_size != 0)
            return;
    }
    unlink(lock.c_str());
}

bool ProcessIsGone(pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

// Another process of this machine that is still running holds the lock; not
// a lock that cannot be read or removed.
bool HeldByALiveWriter(const QLockFile& lock)
{
    qint64 pid = 0;
    QString host, app;
    if (lock.error() != QLockFile::LockFailedError || !lock.getLockInfo(&pid, &host, &app) || pid <= 0)
        return false;
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return host == QString::fromLocal8Bit(name) && pid != getpid() && !ProcessIsGone(pid_t(pid));
}

// Removes <file>.tmp-PID-N files whose writer is gone (killed mid-write).
void RemoveDeadWritersTemporaries(const std::string& target)
{
    const size_t slash = target.rfind('/');
    const std::string folder = ParentOf(target);
    const std::string prefix = target.substr(slash == npos ? 0 : slash + 1) + ".tmp-";
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind(prefix, 0) != 0)
            continue;
        const std::string rest = name.substr(prefix.size());
        const size_t dash = rest.find('-');
        if (dash == npos || dash == 0 || rest.find_first_not_of("0123456789-") != npos)
            continue;
        const pid_t pid = pid_t(std::atol(rest.substr(0, dash).c_str()));
        if (pid != getpid() && ProcessIsGone(pid))
            unlinkat(dirfd(dir), name.c_str(), 0);
    }
    closedir(dir);
}

// A settings file that is a link (say, into a dotfiles repository) stays a
// link: the file written is the one at the end of its links, also when that
// does not exist yet. Empty when the links go round in a loop.
std::string WriteTarget(const std::string& path)
{
    std::string target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return target;
        std::string link(4096, '\0');
        const ssize_t n = readlink(target.c_str(), link.data(), link.size());
        if (n <= 0 || size_t(n) >= link.size())
            return target;
        link.resize(size_t(n));
        target = link[0] == '/' ? link : ParentOf(target) + "/" + link;
    }
    return {};
}

int WriteAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Writes a complete, flushed temporary file beside target and renames it over target.
int WriteAtomically(const std::string& target, const std::string& bytes)
{
    static std::atomic<unsigned> counter{0};
    struct stat old;
    const bool hadOld = stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = target + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return errno;
    }
    if (fd < 0)
        return EEXIST;
    if (hadOld)
        (void)fchmod(fd, old.st_mode & 07777); // best effort: keep the user's permissions
    int err = WriteAll(fd, bytes);
    if (!err && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && !err)
        err = errno;
    if (!err && rename(temp.c_str(), target.c_str()) != 0)
        err = errno;
    if (err) {
        unlink(temp.c_str());
        return err;
    }
    // Make the rename itself durable; some filesystems refuse fsync on folders.
    const int dirFd = open(ParentOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)fsync(dirFd);
        close(dirFd);
    }
    return 0;
}

} // namespace

std::string SettingsFilePath(const std::string& app)
{
    return ConfigHome() + "/" + app + "/" + app + ".conf";
}

std::string GetSetting(const std::string& app, const std::string& section,
                       const std::string& key, const std::string& def)
{
    const std::lock_guard lock(g_mutex);
    const std::string path = SettingsFilePath(app);
    CheckOnce(path);
    const Stored stored = ReadStore(path);
    if (stored.state == Stored::State::Failed)
        g_unread.insert({path, section, key, def});
    else
        g_unread.erase({path, section, key, def});
    if (stored.state != Stored::State::Ok)
        return def;
    const Document doc = Parse(stored.bytes);
    if (!doc.ok)
        return def;
    return Lookup(stored.bytes, doc, section, key).value_or(def);
}

SaveResult SaveSetting(const std::string& app, const std::string& section,
                       const std::string& key, const std::string& value)
{
    const std::lock_guard lock(g_mutex);
    const std::string path = SettingsFilePath(app);
    const auto failure = [&](int err) {
        return SaveResult{false, "Settings could not be saved to " + path + ": " + Reason(err)};
    };
    // The default a failed read gave: the file may well hold a value of its own.
    bool unread = false;
    for (auto it = g_unread.begin(); it != g_unread.end();) {
        const auto& [file, inSection, ofKey, def] = *it;
        if (file == path && inSection == section && ofKey == key) {
            unread |= def == value;
            it = g_unread.erase(it);
        } else {
            ++it;
        }
    }
    if (unread)
        return SaveResult{false, "Settings could not be saved to " + path + ": it could not be read"};
    CheckOnce(path);

    // Writing back what the file holds already writes nothing: no byte changes.
    Stored stored = ReadStore(path);
    if (stored.state == Stored::State::Failed)
        return failure(stored.err);
    if (stored.state == Stored::State::Ok) {
        const Document doc = Parse(stored.bytes);
        if (doc.ok && Lookup(stored.bytes, doc, section, key) == value)
            return {};
    }
    if (const int err = MakeFolders(ParentOf(path)))
        return failure(err);

    // The same lock file QSettings uses, so writers of either kind take turns. If it
    // cannot be had (read-only folder, a lock that cannot be removed) write anyway:
    // the rename keeps the file whole, and the write reports the real cause of any
    // failure. Once that happened, later writes wait only as long as a live
    // writer holds it.
    const std::string lockPath = path + ".lock";
    TakeOverEmptyLock(lockPath);
    QLockFile fileLock(QString::fromStdString(lockPath));
    bool locked = fileLock.tryLock(g_lockStuck ? 50 : 1000);
    // A live writer holds it (a second window, a busy disk): its turn can
    // outlast a second, and writing beside it would lose its key.
    for (int tries = 0; !locked && HeldByALiveWriter(fileLock) && tries < 9; ++tries)
        locked = fileLock.tryLock(1000);
    g_lockStuck = !locked;

    // Read again under the lock: another process may have written since.
    stored = ReadStore(path);
    Document doc;
    if (stored.state == Stored::State::Failed)
        return failure(stored.err);
    if (stored.state == Stored::State::Ok)
        doc = Parse(stored.bytes);
    if (IsDamaged(stored)) {
        // It went bad after the first check: keep it rather than write over it.
        if (const int err = KeepDamageAside(path, stored))
            return failure(err);
        stored = {};
        doc = {};
    }
    const std::string target = WriteTarget(path);
    if (target.empty())
        return failure(ELOOP);
    if (target != path)
        if (const int err = MakeFolders(ParentOf(target)))
            return failure(err);
    RemoveDeadWritersTemporaries(target);
    if (const int err = WriteAtomically(target, Edit(stored.bytes, doc, section, key, value)))
        return failure(err);
    return {};
}

std::string TakeSettingsNotice()
{
    const std::lock_guard lock(g_mutex);
    return std::exchange(g_notice, std::string());
}

void ResetSettingsCache()
{
    const std::lock_guard lock(g_mutex);
    g_checked.clear();
    g_unread.clear();
    g_notice.clear();
    g_lockStuck = false;
}

} // namespace files
