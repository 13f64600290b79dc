// The durable replace-a-file: a new file written whole beside its target, synced, renamed
// over it and its directory synced, so that the target is never left half written and, once
// Publish returns true, the new file survives a crash of the system. wrap writes installers
// with it and the tool's `write` datafiles (tools/cli.h hands it to the subcommands).
#ifndef PAYLOAD_REPLACE_FILE_H_
#define PAYLOAD_REPLACE_FILE_H_

#include <sys/types.h>

#include <string>

namespace payload {

// How a ReplacementFile treats its target.
struct ReplaceOptions {
  // A symbolic link at the target is followed: the file it names is replaced and the link
  // stays a link. Without it a link is replaced by the new file.
  bool followLinks = false;
  // Only a regular file is replaced: renaming over a device or a pipe would put a plain
  // file in its place.
  bool regularOnly = false;
  // The new file takes over a replaced file's owner and mode; else (and for a new target)
  // it gets mode as the umask allows, as any file a program creates.
  bool takeOverOwnerAndMode = false;
  mode_t mode = 0666;
  // The temporary file is removed when SIGINT, SIGTERM or SIGHUP ends the process (for a
  // long write, such as an installer's).
  bool removeOnSignal = false;
  // Appended to the target's name for the temporary file; ends in XXXXXX (mkstemp).
  const char* suffix = ".tmp-XXXXXX";
};

// A new file beside a target, written through fd() and then made the target by Publish.
// Removed again unless Publish succeeds.
class ReplacementFile {
 public:
  ~ReplacementFile();
  ReplacementFile() = default;
  ReplacementFile(const ReplacementFile&) = delete;
  void operator=(const ReplacementFile&) = delete;

  // Makes the new file for target (path as given). False with the reason ("path: ...").
  bool Create(const std::string& path, const ReplaceOptions& options, std::string& error);
  // The new file, open for writing.
  int fd() const { return _fd; }
  // The new file's name, for opening it again (as a storage, say).
  const std::string& path() const { return _temp; }
  // Gives the file its owner and mode, syncs it, renames it over the target and syncs the
  // directory. False with the reason; the target then is as it was, unless only the
  // directory's sync failed (the rename is done but may not survive a crash).
  bool Publish(std::string& error);

 private:
  ReplaceOptions _options;
  std::string _path;    // as given, for messages
  std::string _target;  // what is replaced (a followed link's file)
  std::string _temp;
  int _fd = -1;
  bool _published = false;
};

}  // namespace payload

#endif  // PAYLOAD_REPLACE_FILE_H_
