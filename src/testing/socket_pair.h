// A connected pair of plain system sockets for fakes of libraries that hand
// the caller a socket to watch: a byte written to one end makes the other
// readable. The sockets are never given to an event loop here, so the code
// under test may watch them however it does (a descriptor on POSIX, select
// on a Windows socket). Ends are ints, as such libraries hand them out.

#ifndef QM_TESTING_SOCKET_PAIR_H_
#define QM_TESTING_SOCKET_PAIR_H_

namespace qm::testing {

// Connects two new sockets; false (with both -1) on failure.
bool makeSocketPair(int ends[2]);
// Writes one byte to `end`; true when it was written.
bool sendByte(int end);
// Reads one byte from `end`, waiting for it; false at the other end's close
// or on an error.
bool receiveByte(int end);
// Closes `end` (the other end then reads the end of the stream).
void closeSocket(int end);

}  // namespace qm::testing

#endif  // QM_TESTING_SOCKET_PAIR_H_
