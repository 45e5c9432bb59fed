package indexsock;

import java.io.IOException;
import java.io.OutputStreamWriter;
import java.io.PrintWriter;
import java.io.Writer;
import java.nio.channels.Channels;
import java.nio.channels.SeekableByteChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Arrays;
import java.util.HashSet;
import java.util.Set;
import java.time.LocalDateTime;
import java.time.format.DateTimeFormatter;

/**
 * The server's trace: lines of time, thread and text, written to
 * "searchserver-PORT.log" in the trace directory, or to standard error
 * without one. Levels: NONE writes nothing, NORMAL start, stop, connections
 * and failures, VERBOSE also the code, sequence and length of every
 * command (never its values, never the token). Thread-safe.
 */
final class ServerTrace {
    static final int NONE = 0;
    static final int NORMAL = 1;
    static final int VERBOSE = 2;

    private static final DateTimeFormatter TIME = DateTimeFormatter.ofPattern("yyyy-MM-dd HH:mm:ss.SSS");

    private static volatile int level = NORMAL;
    private static PrintWriter out = new PrintWriter(new OutputStreamWriter(System.err, StandardCharsets.UTF_8), true);

    private ServerTrace() {}

    static int parseLevel(String word) {
        switch (word) {
            case "NONE":
                return NONE;
            case "NORMAL":
                return NORMAL;
            case "VERBOSE":
                return VERBOSE;
            default:
                return -1;
        }
    }

    /** The level for a number of the "TL" command: 4 or less verbose, 7 or more none. */
    static int levelOfNumber(int number) {
        if (number <= 4) {
            return VERBOSE;
        }
        return number <= 6 ? NORMAL : NONE;
    }

    static void setLevel(int newLevel) {
        level = newLevel;
    }

    static int level() {
        return level;
    }

    /**
     * Appends the trace to its file in the directory. The file is never
     * opened through a symbolic link; a new one is made exclusively, mode
     * 0640 (a missing directory 0750).
     */
    static synchronized void toDirectory(Path directory, int port) throws IOException {
        Files.createDirectories(directory,
                                PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwxr-x---")));
        Path file = directory.resolve("searchserver-" + port + ".log");
        SeekableByteChannel channel;
        try {
            channel = Files.newByteChannel(
                file,
                options(StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE, StandardOpenOption.APPEND,
                        LinkOption.NOFOLLOW_LINKS),
                PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-r-----")));
        } catch (FileAlreadyExistsException e) {
            channel = Files.newByteChannel(
                file, options(StandardOpenOption.WRITE, StandardOpenOption.APPEND, LinkOption.NOFOLLOW_LINKS));
        }
        Writer writer = new OutputStreamWriter(Channels.newOutputStream(channel), StandardCharsets.UTF_8);
        out = new PrintWriter(writer, true);
    }

    private static Set<OpenOption> options(OpenOption... options) {
        return new HashSet<>(Arrays.asList(options));
    }

    static boolean on(int lineLevel) {
        return lineLevel <= level && level != NONE;
    }

    static synchronized void line(int lineLevel, String text) {
        if (on(lineLevel)) {
            out.println(LocalDateTime.now().format(TIME) + " [" + Thread.currentThread().getName() + "] " + text);
        }
    }

    static void normal(String text) {
        line(NORMAL, text);
    }

    static void verbose(String text) {
        line(VERBOSE, text);
    }
}
