// The identity a lighting-network source keeps across restarts (sACN's
// CID): a random UUID made once and kept in a file of the state folder.
//
// The state folder: $STATE_DIRECTORY (the service's, given by systemd; the
// first when it lists several), else $XDG_STATE_HOME/dmx2kvn, else
// ~/.local/state/dmx2kvn.
//
// The file is read without following a symbolic link and must be a regular
// file holding the UUID as text. A file that is there but cannot be read
// (permissions, an I/O error) is left as it is: this run gets a fresh UUID
// and a warning saying why. Anything else (missing, corrupt, not a regular
// file, a link) is replaced by a new UUID, written to a temporary file in
// the same folder (created exclusively, mode 0644) and renamed over the
// old name, so a reader never sees half a file and a link planted at the
// name is replaced, never followed.
//
// Safe from any thread; touches only the given folder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

using Uuid = std::array<std::uint8_t, 16>;

// The state folder from the environment as described above; none when
// neither variable nor HOME is set.
std::optional<std::string> stateFolder();

struct KeptUuid {
    Uuid uuid{};
    bool kept = false;     // read from the file, or written to it
    std::string warning;   // when the file was replaced, or could not be written
};

// The UUID kept in `file` inside `folder` (made, with its parents, 0700,
// when missing). When it cannot be kept, a fresh one for this run only,
// with a warning saying why.
KeptUuid keptUuid(const std::string& folder, const std::string& file);

// A random (version 4) UUID.
Uuid randomUuid();

// The 36-character text form and back (none when malformed).
std::string uuidText(const Uuid& uuid);
std::optional<Uuid> parseUuid(const std::string& text);
