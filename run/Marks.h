#pragma once
// Which destinations already hold a picture: looked up off the window's
// thread, one destination folder at a time, so that a destination on a disk
// that stops answering holds back only its own mark.

#include "run/Background.h"
#include "run/Disk.h"
#include "run/Post.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace run {

/// What a destination holds of a picture.
struct Mark {
    bool there = false;          ///< a file of the picture's name and size
    std::string companionKinds;  ///< of its companions, those that stand there beside it: "CR2, XMP"
};

class Marks {
public:
    Marks(Post post, std::shared_ptr<Disk> disk);
    ~Marks();
    Marks(const Marks&) = delete;
    Marks& operator=(const Marks&) = delete;

    /// Looks whether folder holds picture. While a look in folder is under
    /// way, only the newest one asked for waits.
    void Look(const std::string& picture, const std::string& folder);
    /// The last answer for picture in folder, if any came.
    std::optional<Mark> Known(const std::string& picture, const std::string& folder) const;
    /// The first of pictures that none of folders holds, judged as a mark is
    /// (name and size), looked up off the window's thread; found gets its
    /// place in pictures, or -1 when every one is held somewhere. A newer
    /// search asked for meanwhile replaces one still waiting.
    void FindUnsorted(std::vector<std::string> pictures, std::vector<std::string> folders,
                      std::function<void(int place)> found);
    /// A look waits, runs, or its answer has not reached the window's thread yet.
    bool Busy() const { return background_.Busy() || *undelivered_ > 0; }

    /// On the window's thread, when an answer about picture came.
    std::function<void(const std::string& picture)> Answered;

private:
    struct Alive {
        Marks* marks;
    };
    Post post_;
    std::shared_ptr<Disk> disk_;
    std::shared_ptr<Alive> alive_;
    std::shared_ptr<std::atomic<int>> undelivered_ = std::make_shared<std::atomic<int>>(0);
    std::map<std::pair<std::string, std::string>, Mark> known_;
    Background background_;
};

} // namespace run
