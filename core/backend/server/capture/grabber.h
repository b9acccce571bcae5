#pragma once

// The server's client of the recorder service: starts and stops recordings into
// cue files, reports the recorder's state and latest recording, duplicates a
// cuelist's cue file, starts node polling at start-up and carries the node
// calls of the node settings. Owns cfg/grabber.json.

#include "http/request.h"
#include "util/error.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vx {

namespace bus { class Value; }

// One manually entered Art-Net node; travels to the recorder as (issisi) in
// field order.
struct Node {
    int Id = 0;
    std::string ShortName;
    std::string LongName;
    int Universe = 0;
    std::string Ip;
    int Port = 0;
};

template <class V>
void fields(V &v, Node &n) {
    v("id", n.Id);
    v("shortName", n.ShortName);
    v("longName", n.LongName);
    v("universe", n.Universe);
    v("ip", n.Ip);
    v("port", n.Port);
}

// One cue (effect) of a cuelist as the recording routes need it.
struct CueRef {
    int Id = 0;
    std::string Path; // relative to the data directory
};

// The cuelist store as the recording routes see it.
class CuelistSource {
public:
    virtual ~CuelistSource() = default;
    // An error when there is no cuelist `id`.
    virtual Error CuelistExists(int id) = 0;
    // The cues of cuelist `id` in stored order; an error when they cannot be read.
    virtual Error CuelistCues(int id, std::vector<CueRef> &out) = 0;
};

struct GrabberSettings {
    std::string Port = "6454";
    std::string Path;
};

template <class V>
void fields(V &v, GrabberSettings &s) {
    v("port", s.Port);
    v("path", s.Path);
}

class Grabber {
public:
    static constexpr const char *kService = "com.vomiraserver.Streamtap";
    static constexpr const char *kInterface = "com.vomiraserver.Streamtap.Dump";

    Grabber(std::string port, std::string path);

    // The cuelist store (recorder module only); nullptr leaves every cuelist unknown.
    void SetPlaylists(CuelistSource *playlists);

    Error Load();
    // At start-up, before anything reads a cue file: a take that a power cut left
    // unfinished (the one the recorder's marker in the data directory names) is cut
    // back to its last whole record, unless a running recorder still records it.
    static void RepairTakes(const std::string &dataDir);

    // Recorder operations.
    Error getStatus(std::string &state);
    Error startGrabber(const std::string &path);
    Error stopGrabber();
    // Stops the recording the server started, as the stop route does, when
    // its file is one that `into` accepts.
    Error StopRecordingInto(const std::function<bool(const std::string &file)> &into);
    Error dup_cue(const std::string &destination, const std::string &file, std::string &copy);
    Error StartPollingArtnetNodes(bool &reply);
    Error GetDetectedNodes(std::string &text);
    Error RemoveDetectedNodes(bool &reply);
    Error SetAutomaticNodeDetection(bool enable, bool &reply);
    Error RequestNodeDetection(bool &reply);
    Error NodeDetectionRequestPending(bool &reply);
    Error InitializeManualNodes(const std::vector<Node> &nodes, bool &reply);
    Error AddManualNode(const Node &node, bool &reply);
    Error UpdateManualNode(const Node &node, bool &reply);
    Error RemoveManualNode(int id, bool &reply);
    Error RemoveAllManualNodes();

    // Routes.
    void Start(http::ResponseWriter &w, http::Request &r);
    void Stop(http::ResponseWriter &w, http::Request &r);
    void Status(http::ResponseWriter &w, http::Request &r);
    void Latest(http::ResponseWriter &w, http::Request &r);
    void DuplicatePlaylist(http::ResponseWriter &w, http::Request &r);
    void StartPixelMapGrab(http::ResponseWriter &w, http::Request &r);

    GrabberSettings settings() const;

    // The recorder `owner` left the bus: a recording the server started on it
    // has ended there, and GET /grabber/latest names its file until a recorder
    // has finished one of its own.
    void RecorderLost(const std::string &owner);
    // The latest_grab text for a cue file as it lies on disk.
    static std::string latestText(const std::string &path);

private:
    void bind();
    // `from`, when given, receives the unique name of the recorder that answered.
    Error rawCall(const char *member, const std::vector<bus::Value> &args, std::vector<bus::Value> *reply,
                  std::string *from = nullptr);
    // One call of the recorder's interface; the failed call is logged with the
    // operation's and member's names.
    Error call(const char *op, const char *member, const std::vector<bus::Value> &args,
               std::vector<bus::Value> *reply, std::string *from = nullptr);
    Error callBool(const char *op, const char *member, const std::vector<bus::Value> &args, bool &out);

    mutable std::mutex m_; // settings_ and playlists_
    GrabberSettings settings_;
    CuelistSource *playlists_ = nullptr;
    std::once_flag bound_;
    std::mutex recM_;            // the three below
    std::string recording_;      // the file of the recording the server started, while it runs
    std::string recordingOwner_; // the recorder it runs on
    std::string lostLatest_;     // latest_grab text of a recording whose recorder died
};

// The recorder's node structure (issisi) for a Node.
bus::Value nodeValue(const Node &n);

} // namespace vx
