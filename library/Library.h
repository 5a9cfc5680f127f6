#pragma once
// The screenshot library: a user-visible folder of dated images, one level of sub-folders,
// and the JSON index ".glimmerdock.json" at its top. Every operation reads the folder afresh
// and stats the index; the parsed index is kept in memory only for as long as the file keeps
// its device, inode, size and times, so another program's change is seen by the next one.
//
//   gd::Library::shared().save(image, "screenshot", note, folder, tags);  // returns at once
//   auto entry = gd::Library::shared().entry(forFile);                      // main thread, read-only

#include "library/PreparedPNG.h"
#include "platform/Dispatch.h"
#include "platform/Image.h"
#include "platform/Result.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace gd {

class Library {
public:
    struct Entry {
        std::string path;                   // relative path: "a.png" or "Folder/a.png"
        std::string note;
        std::optional<std::string> folder;  // first component of `path` when it has two
        std::vector<std::string> tags;
        bool operator==(const Entry&) const = default;
    };

    static Library& shared();

    // Every job that writes library or history files is a member while queued or running.
    Group pendingWrites;

    // The library root, worked out afresh on every use: the "libraryPath" default (a leading
    // "~" or "~user" expanded), else "Glimmer Dock" in the Pictures folder. Not created here.
    // Fails when "libraryPath" names the home of a user that does not exist.
    Result<std::string> locateRoot() const;
    // locateRoot's answer, or the "libraryPath" setting as written when it fails: a path that
    // reads find empty and no job ever creates (each writer asks locateRoot first).
    std::string root() const;

    // What became of a save: the file it wrote, or why it wrote none.
    struct Saved {
        std::string path;   // absolute; empty when nothing was written
        std::string error;  // empty when the file was written
    };

    // Called on the main thread; each submits its job to the library queue and returns.
    // `done`, when given, runs on the main queue once the save job is over. `prepared`, when
    // it holds this very image, gives the PNG's bytes; any other image is encoded in the job.
    void save(Image image, const std::string& kind, const std::string& note, std::optional<std::string> folder,
              std::vector<std::string> tags, std::function<void(const Saved&)> done = {},
              std::shared_ptr<const PreparedPNG> prepared = nullptr);
    void update(const std::string& path, const std::string& note, std::optional<std::string> folder,
                std::vector<std::string> tags);
    void forgetMissing(const std::string& filePath);
    void readMissingText();

    // Synchronous, read-only; safe on the main thread.
    std::optional<Entry> entry(const std::string& forFile) const;
    std::map<std::string, std::vector<std::string>> suggestions() const;
    // The image of the library file at a relative path (an Entry's `path`), decoded when the
    // path resolves inside the root to a regular file; null otherwise. Any thread.
    Image image(const std::string& path) const;

    // The file-name extensions, lower case, that count as images.
    static const std::set<std::string>& imageExtensions();

    // Blocks until every library job submitted so far, and the recognition and store jobs
    // they started, have finished. Tests and benchmarks only.
    void drainForTesting();
    // Blocks until the jobs already on the library queue have run; recognition started by
    // them may still be running. Tests only.
    void drainQueueForTesting();
    // Replaces the text recogniser (empty restores Tesseract), so that a test can hold a
    // recognition open while it looks at the queue. Called on any thread.
    void setRecognizerForTesting(std::function<std::string(const Image&)> recognizer);

private:
    Library();

    // The private half of the library lives in library/LibraryInternal.h; these are the
    // members its jobs need. Each runs on `queue` unless it says otherwise.
    Saved saveJob(const Image& image, const PreparedPNG* prepared, const std::string& kind, const std::string& note,
                  const std::optional<std::string>& folder, const std::vector<std::string>& tags, double date);
    void updateJob(const std::string& path, const std::string& note, const std::optional<std::string>& folder,
                   const std::vector<std::string>& tags);
    void forgetJob(const std::string& filePath);
    void scanJob();
    // Runs on a utility background queue, outside pendingWrites.
    void recognitionJob(std::vector<std::string> missing);
    struct RecognizedText {
        std::string key;  // relative path
        std::string text;
    };
    // Called on any thread; the store job runs on `queue`.
    void storeText(std::string text, std::string key);
    // Stores the texts of several images in one write of the index.
    void storeJob(const std::vector<RecognizedText>& texts);
    // Called on background threads only; never fails (a failure is logged and answers "").
    std::string recognizeText(const Image& image) const;
    std::vector<std::string> folderNames() const;
    std::vector<std::string> imagePaths() const;
    std::optional<std::string> resolveFolder(const std::optional<std::string>& typed) const;
    // locateRoot's root, or absent after logging why there is none. For jobs that write.
    std::optional<std::string> rootForWriting() const;
    std::vector<std::string> resolveTags(const std::vector<std::string>& typed) const;

    SerialQueue queue;         // every index write, PNG write and move, in submission order
    // Saved screenshots read for their text one after another, each from its file once its
    // turn comes: a burst of them waits as names, not as decoded screens.
    SerialQueue recognitionQueue;
    bool readingText = false;  // a backfill is running; read and written only on `queue`

    Group recognizing_;  // recognitions in flight, outside pendingWrites; only drainForTesting waits on it
    mutable std::mutex recognizerMutex_;
    std::function<std::string(const Image&)> recognizerForTesting_;
};

}  // namespace gd
