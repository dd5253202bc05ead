#pragma once

// What a tool asks about the session its run acts for, before it makes a
// folder: whether that session still stands. A session's scratch folder
// that its deletion removed must not come back through a run of that
// session still going (a chat whose model answered late), while every
// other writer (another session, an id used again, a user's own folder at
// the same place) makes its folders as always.
//
// The tools know nothing of sessions: whoever starts a run for a session
// (the chat) gives its calls an implementation over the session store,
// bound to the session at the run's start (tools::ToolContext::session).

#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"

namespace tessaron::tools {

class SessionStanding {
 public:
  virtual ~SessionStanding() = default;

  // Makes the missing folder `folder` (absolute, as the walk that found it
  // missing resolved it: tools/util/scratch_folders.h) by calling `make`,
  // which answers 0 or the errno value of its failure (EEXIST is no
  // failure). When `folder` is the scratch folder of the session the run
  // acts for, `make` is called only when that session still stands, judged
  // from what every process sharing the store sees on disk (no deletion
  // recorded, its log still the one the run began with, or the run's own
  // record holding no deletion), and so that no deletion's removal comes
  // between that judgement and the act; a session that no longer stands
  // fails with "the scratch folder <path> is gone: its session was
  // deleted" and nothing is made. Any other folder, one inside a scratch
  // folder that still stands included, is made at once. The error is a display text (a failed
  // make's is the system's text for its errno value). Thread-safe.
  virtual base::Result<void, std::string> make_folder(const std::filesystem::path& folder,
                                                      const std::function<int()>& make) const = 0;

  // Whether a step that may make `folder` again by its path (an outside
  // program, uv) may run: fails as make_folder would for that folder, and
  // makes nothing. The default asks make_folder with nothing to make.
  virtual base::Result<void, std::string> may_make(const std::filesystem::path& folder) const {
    return make_folder(folder, [] { return 0; });
  }
};

}  // namespace tessaron::tools
