"""The test harness's own reading of what the system reports: Windows'
socket table, from tables built here in the system's row layouts (on every
system), and from the live table against a listener of this process (on
Windows only).
"""

import os
import socket
import struct
import unittest

from harness import (AF_INET6_WINDOWS, AF_INET_WINDOWS, listeners_in_tcp_table,
                     windows_listeners)

LISTEN = 2  # MIB_TCP_STATE_LISTEN


def table(rows):
    return struct.pack("<I", len(rows)) + b"".join(rows)


def v4_row(port, pid):
    return struct.pack("<6I", LISTEN, 0, socket.htons(port), 0, 0, pid)


def v6_row(port, pid):
    # The high half of the port's DWORD is not the port's: the system
    # leaves it undefined.
    return struct.pack("<16sII16sIIII", bytes(16), 0, socket.htons(port) | 0xABCD0000,
                       bytes(16), 0, 0, LISTEN, pid)


class TcpTable(unittest.TestCase):
    def test_rows_of_both_families(self):
        cases = [
            (AF_INET_WINDOWS, table([]), []),
            (AF_INET_WINDOWS, table([v4_row(80, 4), v4_row(50123, 1234)]),
             [(4, 80), (1234, 50123)]),
            (AF_INET6_WINDOWS, table([v6_row(445, 4), v6_row(61000, 99)]),
             [(4, 445), (99, 61000)]),
        ]
        for family, raw, want in cases:
            with self.subTest(family=family, want=want):
                self.assertEqual(listeners_in_tcp_table(raw, family), want)

    @unittest.skipUnless(os.name == "nt", "Windows' own socket table")
    def test_a_dual_stack_listener_of_this_process_is_listed(self):
        with socket.create_server(("::", 0), family=socket.AF_INET6, dualstack_ipv6=True) as s:
            port = s.getsockname()[1]
            self.assertIn((os.getpid(), port), windows_listeners())


if __name__ == "__main__":
    unittest.main()
