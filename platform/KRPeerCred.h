#pragma once
// Who is at the other end of a local connection: links between our own
// programs accept only peers of this process's user.

namespace krplat {

// Owner uid of the socket at the far end of a connected loopback TCP
// socket, looked up in /proc/net/tcp (and tcp6 for v4-mapped entries);
// -1 when it cannot be found.
long LoopbackPeerUid(int fd);
// True when that owner is this process's effective user.
bool LoopbackPeerIsSameUser(int fd);

}  // namespace krplat
