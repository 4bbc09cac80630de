// A helper that misbehaves as the file it is handed tells it to, for the
// tests of what the program does then; any other file it decodes as the
// real helper does.

#include "pictures/DecoderHelpers.h"
#include "pictures/PictureFile.h"
#include "pictures/ProgressiveJpeg.h"

#include <QImage>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

pictures::PictureLoad Misbehave(int fd, std::uint64_t size, const pictures::PictureRequest& request,
                                const pictures::EarlyPictures* early)
{
    char word[16] = {};
    if (::pread(fd, word, sizeof word - 1, 0) < 0)
        return pictures::LoadOpenPicture(fd, size, request, early);
    const std::string_view says(word);
    auto is = [&](std::string_view w) { return says.substr(0, w.size()) == w; };
    if (is("crash")) {
        std::raise(SIGSEGV);
    } else if (is("abort")) {
        std::abort();
    } else if (is("allocate")) {
        std::vector<char*> taken;
        for (;;) {
            char* block = new char[16 << 20];
            std::memset(block, 1, 16 << 20);
            taken.push_back(block);
        }
    } else if (is("loop")) {
        for (volatile unsigned long i = 0;; i = i + 1) {
        }
    } else if (is("stall")) {
        // A coarse picture first, so that the test knows it is under way.
        pictures::PictureLoad coarse;
        coarse.image = QImage(4, 4, QImage::Format_RGB32);
        coarse.image.fill(Qt::gray);
        coarse.ownSize = QSize(4, 4);
        coarse.part = QRect(0, 0, 4, 4);
        early->show(coarse);
        for (volatile unsigned long i = 0;; i = i + 1) {
        }
    } else if (is("garbage")) {
        [[maybe_unused]] const ssize_t n = ::write(3, "not a message", 13);
        for (;;)
            ::pause();
    } else if (is("open")) {
        const int other = ::open("/etc/hostname", O_RDONLY);
        pictures::PictureLoad out;
        out.error = other < 0 ? "cannot be read" : "empty file";
        return out;
    } else if (is("network")) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        pictures::PictureLoad out;
        out.error = s < 0 ? "cannot be read" : "empty file";
        return out;
    }
    return pictures::LoadOpenPicture(fd, size, request, early);
}

} // namespace

int main(int argc, char** argv) { return pictures::RunDecoderHelper(argc, argv, Misbehave, pictures::PrepareDecoders); }
