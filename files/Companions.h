#pragma once
// The files that belong to a picture and travel with it when it is sorted:
// its RAW twin, its XMP sidecars and its Apple edit file. A sort of a picture
// with its companions is all or nothing. No Qt.

#include "files/FileIdentity.h"
#include "files/FileMove.h"
#include "files/SortJournal.h"

#include <optional>
#include <string>
#include <vector>

namespace files {

/// The regular files in the picture's folder that belong to it, full paths:
/// the same name with a RAW extension (IMG_0001.CR2 beside IMG_0001.JPG),
/// and for a RAW its JPEG or HEIC twin (IMG_0001.JPG beside IMG_0001.CR2),
/// the sidecars NAME.xmp and NAME.EXT.xmp (also for that twin), and
/// NAME.aae. Case is ignored.
/// RAWs and twins come first, then sidecars, then edit files, each in name order.
std::vector<std::string> CompanionsOf(const std::string& picture);

/// The name member takes in the destination when the picture is sorted
/// under targetName: its own name while the picture keeps its name, else
/// the picture's stem replaced by targetName's and the rest as it stands
/// (IMG_0001.JPG.xmp becomes IMG_0001 (2).JPG.xmp). targetName itself for
/// the picture.
std::string MemberTargetName(const std::string& picture, const std::string& member, const std::string& targetName);

/// The first "STEM (k).EXT" for the picture, k = 2, 3, ..., under which
/// neither it nor any companion finds a name taken in folder. The stem is
/// cut (never inside a UTF-8 sequence) so that every member's name fits in
/// 255 bytes. Empty when none is free up to a sane limit.
std::string FreeGroupName(const std::string& folder, const std::string& picture,
                          const std::vector<std::string>& companions);

/// One sort of a picture and its companions.
struct GroupSortResult {
    /// The group's outcome: Written when any member was written, AlreadyThere
    /// when every one stood there already, SourceKept when a move placed every
    /// member but left a source; else the first member's failure, after the
    /// members written were removed again. sourceRemoved and written are the
    /// picture's.
    SortResult result;
    /// What the journal needs to take the whole sort back.
    SortRecord record;
    /// For Taken: the member whose name another file holds in the destination.
    std::string takenSource;
    std::string takenTarget;
};

/// Sorts sort.source to sort.target by sort.kind, and each companion into the
/// same folder under the name MemberTargetName gives it. Nothing replaces a
/// file; the same bytes there count as done. When a member cannot be
/// written, what this sort wrote is removed again and nothing is moved. A
/// move removes no source before every member stands complete at its target.
/// With shown given, the picture is sorted only while it is the file shown.
GroupSortResult SortGroup(const SortRecord& sort, const std::vector<std::string>& companions,
                          const FileIdentity* shown = nullptr);

/// Where the group's own names are taken: the first "STEM (k).EXT" under
/// which the picture and every companion already stand in the destination
/// with the same bytes, as an earlier keep both left them; the sort is then
/// done there as SortGroup does it, which writes nothing (a move removes the
/// sources). nullopt, and nothing touched, when no such name stands.
std::optional<GroupSortResult> SortOntoItsCopy(const SortRecord& sort, const std::vector<std::string>& companions,
                                               const FileIdentity* shown = nullptr);

/// The kinds of companions a sort took along, by extension: "CR2, XMP".
/// Empty when it took none.
std::string CompanionKinds(const SortRecord& sort);

/// Whether companions travel with their pictures: true unless the settings
/// file of app says Companions=false in its [sorting] section.
bool CompanionsTravel(const std::string& app);

} // namespace files
