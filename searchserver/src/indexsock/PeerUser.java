package indexsock;

import java.io.IOException;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.List;
import java.util.Locale;

/**
 * The user of the process at the other end of a loopback connection, as the
 * system's table of TCP sockets tells it: the socket whose local port is the
 * connection's remote port and whose remote port is the connection's local
 * port belongs to that process, and the table names its owner.
 */
final class PeerUser {
    static final int UNKNOWN = -1;
    private static final String[] TABLES = {"/proc/net/tcp", "/proc/net/tcp6"};
    // Columns of a table line: "sl local rem st queues tr retrnsmt uid ...".
    private static final int LOCAL = 1;
    private static final int REMOTE = 2;
    private static final int UID = 7;

    private PeerUser() {
    }

    /** The uid of the peer's socket; UNKNOWN when no table names it. */
    static int of(Socket socket) {
        String local = portText(socket.getPort());
        String remote = portText(socket.getLocalPort());
        for (String table : TABLES) {
            List<String> lines;
            try {
                lines = Files.readAllLines(Paths.get(table), StandardCharsets.US_ASCII);
            } catch (IOException | RuntimeException e) {
                continue;
            }
            for (String line : lines) {
                String[] fields = line.trim().split("\\s+");
                if (fields.length > UID && fields[LOCAL].endsWith(local) && fields[REMOTE].endsWith(remote)) {
                    try {
                        return Integer.parseInt(fields[UID]);
                    } catch (NumberFormatException e) {
                        return UNKNOWN;
                    }
                }
            }
        }
        return UNKNOWN;
    }

    /** The ":PPPP" end of an address in the table. */
    private static String portText(int port) {
        return String.format(Locale.ROOT, ":%04X", port);
    }
}
