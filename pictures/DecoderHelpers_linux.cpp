#include "pictures/DecoderHelpers.h"

#include "pictures/DecodeBudget.h"
#include "pictures/FileMapping.h"
#include "pictures/MemoryGiveBack.h"
#include "pictures/PictureFile.h"
#include "pictures/PictureLimits.h"
#include "pictures/PictureMemory.h"
#include "pictures/ProgressiveJpeg.h"
#include "pictures/RawDecode.h"

#include <QImage>
#include <QPixelFormat>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <seccomp.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace pictures {

namespace {

// Where a helper finds what it is started with.
constexpr int kChannelFd = 3;
constexpr int kControlFd = 4;

// How a helper ends when it cannot go on: the program tells the user why.
constexpr int kExitTooLarge = 86;
constexpr int kExitRefusedCall = 87;

// Room beyond the reservations for what decoders take before they reserve
// (LibRaw's object, libheif's boxes, threads' stacks, allocator arenas).
constexpr std::uint64_t kHelperSlack = std::uint64_t(160) << 20;

// How often the program looks at a helper that is decoding.
constexpr int kWatchMs = 25;
// A helper that does not stop this long after its picture is given up is ended.
constexpr std::chrono::milliseconds kCancelGrace{1000};

constexpr std::uint32_t kLast = 1;
constexpr std::uint32_t kRetiring = 2; // the helper ends after this answer

enum class Kind : std::uint32_t { Decode = 1, Granted, Refused, Reserve = 10, Release, Stage };

// Beside a Decode's fit: the picture is read ahead, nobody waits for it.
constexpr std::uint32_t kAheadFlag = 1u << 8;

// Every message is one of these, one datagram each; pictures ride along as
// a descriptor of sealed shared memory.
struct Message {
    Kind kind;
    std::uint32_t flag;  // Decode: fit, kAheadFlag; Stage: kLast, kRetiring
    std::uint64_t bytes; // Decode: the file's size; Reserve, Release: bytes
    std::int32_t box[2];
    std::int32_t own[2];
    std::int32_t part[4];
    std::int32_t image[2];
    std::int64_t bytesPerLine;
    std::int32_t format;
    char error[100];
};

// Shared with the helper: what the program says while a decode runs.
struct Control {
    std::atomic<bool> cancelled;
};
static_assert(std::atomic<bool>::is_always_lock_free);

bool Send(int channel, const Message& m, int fd = -1)
{
    iovec iov{const_cast<Message*>(&m), sizeof m};
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        h.msg_control = space;
        h.msg_controllen = sizeof space;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t n;
    do
        n = ::sendmsg(channel, &h, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof m);
}

enum class Got { Message, Ended, Malformed };

// One message, and the one descriptor it may carry (else -1).
Got Receive(int channel, Message* m, int* fd)
{
    *fd = -1;
    iovec iov{m, sizeof *m};
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    alignas(cmsghdr) char space[CMSG_SPACE(4 * sizeof(int))];
    h.msg_control = space;
    h.msg_controllen = sizeof space;
    ssize_t n;
    do
        n = ::recvmsg(channel, &h, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return Got::Ended;
    int fds = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int got;
            std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
            if (fds++ == 0)
                *fd = got;
            else
                ::close(got);
        }
    }
    if (n != ssize_t(sizeof *m) || fds > 1 || (h.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
        if (*fd >= 0)
            ::close(std::exchange(*fd, -1));
        return Got::Malformed;
    }
    return Got::Message;
}

void PutError(Message& m, const std::string& error)
{
    const std::size_t n = std::min(error.size(), sizeof m.error - 1);
    std::memcpy(m.error, error.data(), n);
    m.error[n] = '\0';
}

bool PlainFormat(int format)
{
    // A colour table would not come along with the pixels.
    return format > QImage::Format_Indexed8 && format < QImage::NImageFormats;
}

std::int64_t LeastBytesPerLine(int width, int format)
{
    const int depth = QImage::toPixelFormat(QImage::Format(format)).bitsPerPixel();
    return (std::int64_t(width) * depth + 31) / 32 * 4;
}

// --- the helper's side ------------------------------------------------------

struct SharedPicture {
    uchar* data;
    std::size_t length;
    int fd;
    bool sent = false; // the program may map it: its memory is no longer ours to reuse
};

std::mutex g_picturesMutex;
std::vector<SharedPicture*> g_pictures;
Control* g_control = nullptr;
std::uint64_t g_baseline = 0; // address space at start
std::uint64_t g_ceiling = 0;  // the most it may ever take
std::uint64_t g_held = 0;     // reserved from the program's budget

void FreeShared(void* info)
{
    auto* picture = static_cast<SharedPicture*>(info);
    ::munmap(picture->data, picture->length);
    ::close(picture->fd);
    {
        std::lock_guard lock(g_picturesMutex);
        std::erase(g_pictures, picture);
    }
    delete picture;
}

// Decoders write straight into memory the program maps as it is.
QImage SharedImage(QSize size, QImage::Format format, Pages pages)
{
    if (size.isEmpty() || !PlainFormat(format))
        return QImage();
    const std::int64_t bytesPerLine = LeastBytesPerLine(size.width(), format);
    const std::uint64_t length = std::uint64_t(bytesPerLine) * std::uint64_t(size.height());
    if (length > kMaxDecodeBytes)
        return QImage();
    const int fd = ::memfd_create("sorvane-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return QImage();
    void* data = MAP_FAILED;
    // Its pages made in one call, not one fault each as the decoder writes,
    // unless they are written where the wait does not hold up the decode.
    const int populate = pages == Pages::Now ? MAP_POPULATE : 0;
    if (::ftruncate(fd, off_t(length)) == 0)
        data = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | populate, fd, 0);
    if (data == MAP_FAILED) {
        ::close(fd);
        return QImage();
    }
    auto* picture = new SharedPicture{static_cast<uchar*>(data), std::size_t(length), fd};
    {
        std::lock_guard lock(g_picturesMutex);
        g_pictures.push_back(picture);
    }
    return QImage(picture->data, size.width(), size.height(), bytesPerLine, format, FreeShared, picture);
}

SharedPicture* SharedOf(const QImage& image)
{
    for (SharedPicture* p : g_pictures)
        if (p->data == image.constBits())
            return p;
    return nullptr;
}

// Marks it sent.
int SharedFd(const QImage& image)
{
    std::lock_guard lock(g_picturesMutex);
    SharedPicture* p = SharedOf(image);
    if (!p)
        return -1;
    p->sent = true;
    return p->fd;
}

bool SentBefore(const QImage& image)
{
    std::lock_guard lock(g_picturesMutex);
    const SharedPicture* p = SharedOf(image);
    return p && p->sent;
}

// A picture reduced in its own memory gives back the rows it left behind,
// before the program maps it.
void GiveBackTail(const QImage& image)
{
    std::lock_guard lock(g_picturesMutex);
    const SharedPicture* p = SharedOf(image);
    const std::size_t used = std::size_t(image.bytesPerLine()) * std::size_t(image.height());
    if (p && !p->sent && used < p->length)
        ::ftruncate(p->fd, off_t(used));
}

void SetRoom()
{
    if (g_ceiling > (std::uint64_t(1) << 62))
        return;
    const std::uint64_t soft = std::min(g_ceiling, g_baseline + g_held + kHelperSlack);
    const rlimit limit{rlim_t(soft), rlim_t(g_ceiling)};
    ::setrlimit(RLIMIT_AS, &limit);
}

[[noreturn]] void Leave(int code) { ::_exit(code); }

bool ReserveAtProgram(std::uint64_t bytes)
{
    Message m{};
    m.kind = Kind::Reserve;
    m.bytes = bytes;
    if (!Send(kChannelFd, m))
        Leave(0);
    int fd;
    if (Receive(kChannelFd, &m, &fd) != Got::Message || fd >= 0)
        Leave(0);
    if (m.kind != Kind::Granted)
        return false;
    g_held += bytes;
    SetRoom();
    return true;
}

void ReleaseAtProgram(std::uint64_t bytes)
{
    Message m{};
    m.kind = Kind::Release;
    m.bytes = bytes;
    if (!Send(kChannelFd, m))
        Leave(0);
    g_held -= std::min(g_held, bytes);
    SetRoom();
}

const BudgetElsewhere kProgramBudget{ReserveAtProgram, ReleaseAtProgram};

void SendStage(PictureLoad load, std::uint32_t flag)
{
    Message m{};
    m.kind = Kind::Stage;
    m.flag = flag;
    m.own[0] = load.ownSize.width();
    m.own[1] = load.ownSize.height();
    m.part[0] = load.part.x();
    m.part[1] = load.part.y();
    m.part[2] = load.part.width();
    m.part[3] = load.part.height();
    QImage image = std::move(load.image);
    int fd = image.isNull() ? -1 : SharedFd(image);
    if (!image.isNull() && fd < 0) {
        // Qt's own readers allocate for themselves: one copy into shared
        // memory, held beside the picture for a moment. The decode's
        // reservation is given back by now, so the copy takes one of its own.
        const std::uint64_t copyBytes =
            std::uint64_t(image.height()) * std::uint64_t(LeastBytesPerLine(image.width(), QImage::Format_ARGB32))
            * (PlainFormat(image.format()) ? 1 : 2);
        const bool roomForCopy = ReserveAtProgram(copyBytes);
        if (roomForCopy && !PlainFormat(image.format()))
            image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        QImage shared = roomForCopy ? SharedImage(image.size(), image.format(), Pages::Now) : QImage();
        if (shared.isNull()) {
            load.error = roomForCopy ? message::kTooLarge : message::kBudgetBusy;
            image = QImage();
        } else {
            const std::size_t row = std::size_t(std::min(image.bytesPerLine(), shared.bytesPerLine()));
            for (int y = 0; y < image.height(); ++y)
                std::memcpy(shared.scanLine(y), image.constScanLine(y), row);
            image = std::move(shared);
            fd = SharedFd(image);
        }
        if (roomForCopy)
            ReleaseAtProgram(copyBytes);
    }
    PutError(m, load.error);
    if (fd >= 0) {
        // The program maps it as it is: it must never shrink under it.
        if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
            Leave(kExitRefusedCall);
        m.image[0] = image.width();
        m.image[1] = image.height();
        m.bytesPerLine = image.bytesPerLine();
        m.format = int(image.format());
    }
    if (!Send(kChannelFd, m, fd))
        Leave(0);
}

void RefusedCall(int, siginfo_t* info, void*)
{
    // Only calls the filter allows: write to stderr, then leave.
    char text[64];
    int n = 0;
    const char head[] = "sorvane-decoder: refused system call ";
    std::memcpy(text, head, sizeof head - 1);
    n = int(sizeof head - 1);
    int call = info->si_syscall;
    char digits[12];
    int d = 0;
    do
        digits[d++] = char('0' + call % 10);
    while ((call /= 10) > 0 && d < 11);
    while (d > 0)
        text[n++] = digits[--d];
    text[n++] = '\n';
    [[maybe_unused]] const ssize_t w = ::write(2, text, std::size_t(n));
    Leave(kExitRefusedCall);
}

// What decoding needs once it has started, and nothing of the file system
// or the network: the handed descriptor and the channel, memory (never
// executable), shared memory for results, threads and their futexes, exit.
bool Confine()
{
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_TRAP);
    if (!ctx)
        return false;
    bool ok = true;
    auto allow = [&](int call) { ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0) == 0; };
    for (int call : {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(write), SCMP_SYS(writev),
                     SCMP_SYS(lseek), SCMP_SYS(close), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk),
                     SCMP_SYS(madvise), SCMP_SYS(memfd_create), SCMP_SYS(ftruncate), SCMP_SYS(fcntl),
                     SCMP_SYS(futex), SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(rt_sigreturn),
                     SCMP_SYS(rt_sigprocmask), SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(clock_gettime),
                     SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(clock_nanosleep),
                     SCMP_SYS(nanosleep), SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity),
                     SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(getrandom), SCMP_SYS(sigaltstack)})
        allow(call);
    auto rule = [&](uint32_t action, int call, std::initializer_list<scmp_arg_cmp> args) {
        ok = ok && seccomp_rule_add_array(ctx, action, call, unsigned(args.size()), args.begin()) == 0;
    };
    // Memory, never executable.
    rule(SCMP_ACT_ALLOW, SCMP_SYS(mmap), {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
    rule(SCMP_ACT_ALLOW, SCMP_SYS(mprotect), {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
    // The channel to the program only.
    for (int call : {SCMP_SYS(sendmsg), SCMP_SYS(recvmsg), SCMP_SYS(sendto), SCMP_SYS(recvfrom)})
        rule(SCMP_ACT_ALLOW, call, {SCMP_A0(SCMP_CMP_EQ, kChannelFd)});
    // Threads of this process (decoders start their own), never a new process.
    rule(SCMP_ACT_ALLOW, SCMP_SYS(clone), {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)});
    rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), {});
    rule(SCMP_ACT_ALLOW, SCMP_SYS(prctl), {SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME)});
    // Its own room: read any limit, set the address space's.
    rule(SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), {SCMP_A0(SCMP_CMP_EQ, 0), SCMP_A2(SCMP_CMP_EQ, 0)});
    rule(SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), {SCMP_A0(SCMP_CMP_EQ, 0), SCMP_A1(SCMP_CMP_EQ, RLIMIT_AS)});
    // abort() signals itself.
    rule(SCMP_ACT_ALLOW, SCMP_SYS(tgkill), {SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(::getpid()))});
    rule(SCMP_ACT_ALLOW, SCMP_SYS(rt_sigaction), {});
    // A library that looks for a file is told no, and goes on without it.
    for (int call : {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(stat), SCMP_SYS(lstat), SCMP_SYS(fstat),
                     SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(access), SCMP_SYS(faccessat),
                     SCMP_SYS(readlink), SCMP_SYS(readlinkat)})
        rule(SCMP_ACT_ERRNO(EACCES), call, {});
    ok = ok && seccomp_load(ctx) == 0;
    seccomp_release(ctx);
    return ok;
}

std::uint64_t AddressSpace()
{
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * std::uint64_t(::sysconf(_SC_PAGESIZE));
}

// --- the program's side ----------------------------------------------------

struct Helper {
    pid_t pid = -1;
    int channel = -1;
    Control* control = nullptr;
    long long bytesRead = 0; // of a helper that ended
    std::chrono::steady_clock::time_point idleSince;
};

long long ReadBytesOf(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

std::chrono::nanoseconds CpuTimeOf(pid_t pid)
{
    clockid_t clock;
    timespec t{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0)
        return {};
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

PictureLoad Failed(const char* why)
{
    PictureLoad out;
    out.error = why;
    return out;
}

// What a helper may say of a picture: its words, not text of its own.
const char* KnownMessage(std::string_view text)
{
    for (const char* known :
         {message::kNoSuchFile, message::kNoPermission, message::kFolder, message::kNotRegular, message::kEmpty,
          message::kNotPicture, message::kTooLarge, message::kNoMemory, message::kCannotRead, message::kCannotDecode,
          message::kOverlong, message::kTooMuchWork, message::kAbandoned, message::kBudgetBusy})
        if (text == known)
            return known;
    return nullptr;
}

struct Mapped {
    void* data;
    std::size_t length;
};

void Unmap(void* info)
{
    auto* m = static_cast<Mapped*>(info);
    ::munmap(m->data, m->length);
    delete m;
}

// A stage as the helper stated it, or nullopt when it does not hold together.
std::optional<PictureLoad> StageOf(const Message& m, int fd)
{
    if (m.error[sizeof m.error - 1] != '\0')
        return std::nullopt;
    PictureLoad load;
    if (m.error[0]) {
        const char* known = KnownMessage(m.error);
        if (!known || fd >= 0)
            return std::nullopt;
        load.error = known;
    }
    auto sane = [](std::int32_t v) { return v >= -1 && v <= (1 << 24); };
    if (!sane(m.own[0]) || !sane(m.own[1]) || !sane(m.part[0]) || !sane(m.part[1]) || !sane(m.part[2]) || !sane(m.part[3]))
        return std::nullopt;
    load.ownSize = QSize(m.own[0], m.own[1]);
    load.part = QRect(m.part[0], m.part[1], m.part[2], m.part[3]);
    if (fd < 0)
        return load;
    const int width = m.image[0], height = m.image[1];
    if (width <= 0 || height <= 0 || width > (1 << 20) || height > (1 << 20) || !PlainFormat(m.format)
        || m.bytesPerLine < LeastBytesPerLine(width, m.format) || m.bytesPerLine > (std::int64_t(1) << 28))
        return std::nullopt;
    const std::uint64_t length = std::uint64_t(m.bytesPerLine) * std::uint64_t(height);
    struct stat st;
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (length > kMaxDecodeBytes || seals < 0 || !(seals & F_SEAL_SHRINK) || ::fstat(fd, &st) != 0
        || std::uint64_t(st.st_size) < length)
        return std::nullopt;
    // Its pages mapped now, on this worker, not at the first paint on the window's thread.
    void* data = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (data == MAP_FAILED)
        return std::nullopt;
    // Read-only here: a change would copy it first.
    load.image = QImage(static_cast<const uchar*>(data), width, height, qsizetype(m.bytesPerLine),
                        QImage::Format(m.format), Unmap, new Mapped{data, std::size_t(length)});
    return load;
}

} // namespace

struct DecoderHelpers::State {
    HelperSettings settings;
    mutable std::mutex mutex;
    std::condition_variable idleChanged;
    std::vector<Helper*> idle;
    std::vector<Helper*> all;
    long long endedBytesRead = 0;
    int replaced = 0;

    // A helper started, or one that cannot be (pid -1) when the program is not there.
    Helper* Start()
    {
        auto* helper = new Helper;
        if (settings.program.empty())
            return helper;
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            return helper;
        const int control = ::memfd_create("sorvane-control", MFD_CLOEXEC);
        void* page = MAP_FAILED;
        if (control >= 0 && ::ftruncate(control, 4096) == 0)
            page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, control, 0);
        // Out of the way of the numbers the helper finds them at.
        const int child = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
        const int shared = control >= 0 ? ::fcntl(control, F_DUPFD_CLOEXEC, 10) : -1;
        ::close(pair[1]);
        if (control >= 0)
            ::close(control);
        if (page == MAP_FAILED || child < 0 || shared < 0) {
            ::close(pair[0]);
            ::close(child);
            ::close(shared);
            if (page != MAP_FAILED)
                ::munmap(page, 4096);
            return helper;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, child, kChannelFd);
        posix_spawn_file_actions_adddup2(&actions, shared, kControlFd);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const std::string parent = std::to_string(::getpid());
        const std::string memory = std::to_string(settings.memoryLimit);
        char* argv[] = {const_cast<char*>(settings.program.c_str()), const_cast<char*>(parent.c_str()),
                        const_cast<char*>(memory.c_str()), nullptr};
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, settings.program.c_str(), &actions, &attributes, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(child);
        ::close(shared);
        if (spawned != 0) {
            ::close(pair[0]);
            ::munmap(page, 4096);
            return helper;
        }
        helper->pid = pid;
        helper->channel = pair[0];
        helper->control = new (page) Control{};
        return helper;
    }

    // Ends helper for good and gives back what it read.
    long long End(Helper* helper)
    {
        long long read = 0;
        if (helper->pid > 0) {
            read = ReadBytesOf(helper->pid);
            ::kill(helper->pid, SIGKILL);
            int status;
            while (::waitpid(helper->pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        if (helper->channel >= 0)
            ::close(helper->channel);
        if (helper->control)
            ::munmap(helper->control, 4096);
        delete helper;
        return read;
    }

    Helper* Take()
    {
        std::unique_lock lock(mutex);
        ++waiting;
        TopUp();
        idleChanged.wait(lock, [&] { return !idle.empty(); });
        --waiting;
        Helper* helper = idle.back();
        idle.pop_back();
        TopUp();
        return helper;
    }

    void Give(Helper* helper)
    {
        {
            std::lock_guard lock(mutex);
            helper->idleSince = std::chrono::steady_clock::now();
            // The one used last is taken first, so that the others stay idle and end.
            idle.push_back(helper);
        }
        idleChanged.notify_one();
        startWanted.notify_one(); // its idle time starts now
    }

    // Under mutex: helpers asked for, so that every caller waiting gets one
    // and the spares stay idle for the next, within the most there may be;
    // one at least is always there.
    void TopUp()
    {
        const int spares = std::max(0, settings.spares);
        const int least = all.empty() && toStart == 0 ? 1 : 0;
        const int wanted = std::max(waiting + spares - int(idle.size()) - toStart, least);
        const int room = std::max(1, settings.helpers) - int(all.size()) - toStart;
        const int more = std::min(wanted, room);
        if (more <= 0)
            return;
        toStart += more;
        startWanted.notify_one();
    }

    // Under mutex: when the helper idle longest beyond the spares is to end;
    // the last one stays.
    std::optional<std::chrono::steady_clock::time_point> NextIdleEnd() const
    {
        if (idle.empty() || int(idle.size()) <= settings.spares || all.size() < 2)
            return std::nullopt;
        return idle.front()->idleSince + settings.idleEnd;
    }

    // Helpers are started on one thread that lasts as long as they do: a
    // helper ends with the thread that started it. The same thread ends
    // those idle beyond the spares.
    void Starter()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            const auto due = [&] {
                const auto end = NextIdleEnd();
                return end && *end <= std::chrono::steady_clock::now();
            };
            const auto ready = [&] { return stopping || toStart > 0 || due(); };
            if (const auto end = NextIdleEnd())
                startWanted.wait_until(lock, *end, ready);
            else
                startWanted.wait(lock, ready);
            if (stopping)
                return;
            if (toStart > 0) {
                lock.unlock();
                Helper* fresh = Start();
                lock.lock();
                --toStart;
                ++started;
                fresh->idleSince = std::chrono::steady_clock::now();
                all.push_back(fresh);
                idle.push_back(fresh);
                idleChanged.notify_all();
                continue;
            }
            if (!due())
                continue;
            Helper* spent = idle.front();
            idle.erase(idle.begin());
            std::erase(all, spent);
            lock.unlock();
            const long long read = End(spent);
            lock.lock();
            endedBytesRead += read;
        }
    }

    // helper ended its own way after answering: a fresh one takes its place.
    void Retire(Helper* helper) { Drop(helper, false); }

    // helper is done for: it is ended, its reads counted, and a fresh one takes its place.
    void Replace(Helper* helper) { Drop(helper, true); }

    void Drop(Helper* helper, bool failed)
    {
        {
            std::lock_guard lock(mutex);
            std::erase(all, helper);
        }
        const long long read = End(helper);
        std::lock_guard lock(mutex);
        endedBytesRead += read;
        replaced += failed ? 1 : 0;
        TopUp();
    }

    std::condition_variable startWanted;
    int toStart = 0;
    int waiting = 0; // callers in Take with no helper yet
    int started = 0;
    bool stopping = false;
    std::thread starter;
};

std::string DecoderProgram()
{
    if (const char* chosen = std::getenv("SORVANE_DECODER"); chosen && *chosen)
        return chosen;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        const std::string exe(self, std::size_t(n));
        const std::string folder = exe.substr(0, exe.rfind('/') + 1);
        // Beside the program in a build, in its libexec folder once installed.
        for (const std::string& helper : {folder + "sorvane-decoder", folder + "../libexec/sorvane/sorvane-decoder"})
            if (::access(helper.c_str(), X_OK) == 0)
                return helper;
    }
#ifdef SORVANE_BUILT_DECODER
    if (::access(SORVANE_BUILT_DECODER, X_OK) == 0)
        return SORVANE_BUILT_DECODER;
#endif
    return {};
}

DecoderHelpers::DecoderHelpers(HelperSettings settings) : state_(std::make_unique<State>())
{
    state_->settings = std::move(settings);
    state_->starter = std::thread([state = state_.get()] { state->Starter(); });
    std::lock_guard lock(state_->mutex);
    state_->toStart = std::clamp(state_->settings.startWith, 1, std::max(1, state_->settings.helpers));
    state_->startWanted.notify_one();
}

DecoderHelpers::~DecoderHelpers()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->startWanted.notify_all();
    state_->starter.join();
    for (Helper* helper : state_->all)
        state_->End(helper);
}

std::vector<long> DecoderHelpers::Processes() const
{
    std::unique_lock lock(state_->mutex);
    state_->idleChanged.wait(lock, [&] { return state_->toStart == 0; });
    std::vector<long> out;
    for (const Helper* helper : state_->all)
        if (helper->pid > 0)
            out.push_back(helper->pid);
    return out;
}

long long DecoderHelpers::BytesRead() const
{
    std::lock_guard lock(state_->mutex);
    long long read = state_->endedBytesRead;
    for (const Helper* helper : state_->all)
        if (helper->pid > 0)
            read += ReadBytesOf(helper->pid);
    return read;
}

int DecoderHelpers::Started() const
{
    std::lock_guard lock(state_->mutex);
    return state_->started;
}

int DecoderHelpers::Replaced() const
{
    std::lock_guard lock(state_->mutex);
    return state_->replaced;
}

PictureLoad DecoderHelpers::Decode(const DecodeCall& call)
{
    if (call.path.empty())
        return {};
    const OpenedPicture opened = OpenPictureFile(call.path);
    if (opened.fd < 0)
        return Failed(KnownMessage(opened.error) ? KnownMessage(opened.error) : message::kCannotRead);

    Helper* helper = state_->Take();
    if (helper->pid < 0) {
        ::close(opened.fd);
        state_->Replace(helper);
        return Failed(message::kNoDecoder);
    }
    helper->control->cancelled = false;
    Message m{};
    m.kind = Kind::Decode;
    m.flag = std::uint32_t(call.request.fit) | (call.request.ahead ? kAheadFlag : 0u);
    m.bytes = opened.size;
    m.box[0] = call.request.box.width();
    m.box[1] = call.request.box.height();
    const bool sent = Send(helper->channel, m, opened.fd);
    ::close(opened.fd);

    // What the helper holds of the budget, given back however it ends.
    std::vector<DecodeReservation> held;
    // As the decode in this process waits: for as long as it is wanted.
    const std::chrono::milliseconds callersWait = DecodeWaitForThisThread();
    SetAbandonFlagForThisThread(&call.cancelled);
    SetDecodeWaitForThisThread(std::chrono::hours(24));
    const auto cpuAtStart = CpuTimeOf(helper->pid);
    std::optional<std::chrono::steady_clock::time_point> cancelledAt;
    const char* verdict = sent ? nullptr : message::kDecoderCrashed; // the helper is ended for it
    std::optional<PictureLoad> result;
    bool retiring = false;
    while (!verdict && !result) {
        pollfd p{helper->channel, POLLIN, 0};
        const int ready = ::poll(&p, 1, kWatchMs);
        if (call.cancelled) {
            helper->control->cancelled = true;
            if (!cancelledAt)
                cancelledAt = std::chrono::steady_clock::now();
            else if (std::chrono::steady_clock::now() - *cancelledAt > kCancelGrace)
                verdict = message::kAbandoned;
        }
        if (CpuTimeOf(helper->pid) - cpuAtStart > state_->settings.cpuLimit)
            verdict = message::kTookTooLong;
        if (verdict || ready <= 0)
            continue;
        int fd = -1;
        const Got got = Receive(helper->channel, &m, &fd);
        if (got == Got::Ended) {
            const long long read = ReadBytesOf(helper->pid);
            int status = 0;
            pid_t ended;
            while ((ended = ::waitpid(helper->pid, &status, 0)) < 0 && errno == EINTR) {
            }
            helper->pid = -1;
            if (ended > 0 && WIFEXITED(status) && WEXITSTATUS(status) == kExitTooLarge)
                verdict = message::kTooLarge;
            else if (ended > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
                verdict = message::kTookTooLong;
            else
                verdict = message::kDecoderCrashed;
            std::lock_guard lock(state_->mutex);
            state_->endedBytesRead += read;
            break;
        }
        if (got == Got::Malformed) {
            verdict = message::kDecoderCrashed;
            break;
        }
        if (m.kind == Kind::Reserve && fd < 0) {
            DecodeReservation reservation = ReserveDecode(m.bytes, DecodeWaitForThisThread());
            if (call.cancelled)
                helper->control->cancelled = true; // so that it says "abandoned"
            Message reply{};
            reply.kind = reservation.held() ? Kind::Granted : Kind::Refused;
            if (reservation.held())
                held.push_back(std::move(reservation));
            if (!Send(helper->channel, reply))
                verdict = message::kDecoderCrashed;
        } else if (m.kind == Kind::Release && fd < 0) {
            auto it = std::find_if(held.begin(), held.end(), [&](const auto& r) { return r.bytes() == m.bytes; });
            if (it == held.end())
                verdict = message::kDecoderCrashed;
            else
                held.erase(it);
        } else if (m.kind == Kind::Stage) {
            std::optional<PictureLoad> stage = StageOf(m, fd);
            if (fd >= 0)
                ::close(fd);
            if (!stage)
                verdict = message::kDecoderCrashed;
            else if (m.flag & kLast) {
                result = std::move(stage);
                retiring = m.flag & kRetiring;
            }
            else if (!call.cancelled)
                call.coarse(std::move(*stage));
        } else {
            if (fd >= 0)
                ::close(fd);
            verdict = message::kDecoderCrashed;
        }
    }
    SetAbandonFlagForThisThread(nullptr);
    SetDecodeWaitForThisThread(callersWait);
    if (result && held.empty()) {
        if (retiring)
            state_->Retire(helper);
        else
            state_->Give(helper);
        return std::move(*result);
    }
    // Ended, or done with reservations still held: it is not to be trusted again.
    state_->Replace(helper);
    return Failed(verdict ? verdict : message::kDecoderCrashed);
}

DecodeFunction ThroughHelpers(std::shared_ptr<DecoderHelpers> helpers)
{
    return [helpers = std::move(helpers)](const DecodeCall& call) { return helpers->Decode(call); };
}

int RunDecoderHelper(int argc, char** argv, HelperDecode decode, HelperPrepare prepare)
{
    if (argc < 3)
        return 2;
    const pid_t parent = pid_t(std::atol(argv[1]));
    const std::uint64_t memory = std::strtoull(argv[2], nullptr, 10);
    // Ends with the program, whatever it is doing.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        return 0;
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, kControlFd, 0);
    if (page == MAP_FAILED)
        return 2;
    g_control = static_cast<Control*>(page);
    ::close_range(kControlFd, ~0u, 0);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // One allocator arena per thread would take the room the limit leaves.
    ::mallopt(M_ARENA_MAX, 2);
    std::set_new_handler([] { Leave(kExitTooLarge); });

    prepare();
    SetPictureMaker(SharedImage);
    // A file cut short under a mapping ends this helper, which the program reports.
    MapFilesToDecode();
    SetBudgetElsewhere(&kProgramBudget);
    SetAbandonFlagForThisThread(&g_control->cancelled);

    struct sigaction refused{};
    refused.sa_sigaction = RefusedCall;
    refused.sa_flags = SA_SIGINFO;
    ::sigaction(SIGSYS, &refused, nullptr);

    g_baseline = AddressSpace();
    g_ceiling = g_baseline + memory + kHelperSlack;
#ifndef __SANITIZE_ADDRESS__ // its shadow takes terabytes of address space
    SetRoom();
#else
    g_ceiling = ~std::uint64_t(0) >> 1;
#endif
    if (!Confine())
        return 3;

    for (;;) {
        Message m{};
        int fd = -1;
        const Got got = Receive(kChannelFd, &m, &fd);
        if (got == Got::Ended)
            Leave(0);
        if (got == Got::Malformed || m.kind != Kind::Decode || fd < 0)
            Leave(kExitRefusedCall);
        PictureRequest request;
        const std::uint32_t fit = m.flag & ~kAheadFlag;
        request.fit = fit <= 2 ? PictureRequest::Fit(fit) : PictureRequest::Fit::Whole;
        request.ahead = (m.flag & kAheadFlag) != 0;
        request.box = QSize(m.box[0], m.box[1]);
        const EarlyPictures early{[] { return !g_control->cancelled.load(); },
                                  [](PictureLoad coarse) { SendStage(std::move(coarse), 0); }};
        PictureLoad load = decode(fd, m.bytes, request, &early);
        ::close(fd);
        // Handed over no larger than the box shows it.
        if (request.fit == PictureRequest::Fit::Scale) {
            // A read-ahead's in the decode's own memory, on one thread; the
            // picture someone waits for apart, on several. Never in memory
            // the program already maps (a coarse picture).
            const Reuse reuse = SentBefore(load.image) || !request.ahead ? Reuse::None : Reuse::SourceMemory;
            load = ReducedToFit(std::move(load), request.box, reuse);
            GiveBackTail(load.image);
        }
        // Out of room here means beyond what the budget allows.
        if (load.error == message::kNoMemory)
            load.error = message::kTooLarge;
        // A decoder that may have overrun the heap leaves no helper behind it,
        // nor does a file that failed, which may have done the same.
        const bool retiring = TakeRawDecoderRan() || (!load.ok() && !FailedForNow(load.error));
        SendStage(std::move(load), kLast | (retiring ? kRetiring : 0));
        if (retiring)
            Leave(0);
        GiveBackFreeMemory();
    }
}

} // namespace pictures
