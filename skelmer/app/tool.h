#pragma once

namespace skelmer {

// The whole program: start-up checks, snapshot, upgrade with rollback. Returns the exit status
// (0 after a successful upgrade, 1 after any failure). Call from main before any thread starts.
int RunTool();

}  // namespace skelmer
