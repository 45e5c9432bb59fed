package indexsock;

import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.SocketAddress;
import java.nio.channels.Channel;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.channels.ServerSocketChannel;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicLong;

import org.apache.lucene.search.BooleanQuery;

/**
 * The search server: holds search indexes and answers the text commands of
 * its clients on a TCP port of the loopback address. A starter that bound
 * the port itself hands the listening socket down as standard input, which
 * the server listens on in place of a bind of its own.
 *
 * <pre>
 * indexsock.SocketServer -p PORT -k TOKEN-FILE -r INDEX-ROOT [-r INDEX-ROOT ...]
 *                        [-t TRACE-DIRECTORY] [-l NONE|NORMAL|VERBOSE] [-a ALIVE-MONITOR-FILE]
 *                        [-m] [-c SECONDS]
 * </pre>
 *
 * Each connection is served on a thread of its own, and must present the
 * token of the token file as its first command; indexes are opened only
 * under the index roots. The server stops on a "Quit" command, or when the
 * process that holds a lock on the alive-monitor file lets it go (it died):
 * it then commits and closes every index and exits.
 *
 * With -m the server keeps every writer it opened until it stops; without
 * it a writer lives only as long as the selections that opened it. With
 * -c N (N above 0) it commits every index it holds open for writing every N
 * seconds.
 *
 * Connections that have not presented the token yet hold one of
 * MAX_UNTRUSTED places. Every new connection is accepted: when the places are
 * full, the oldest connection of the user who holds most of them gives its
 * place up (is closed), so that no local user can keep the suite's own client
 * out by holding places. A connection that presents the token leaves its
 * place and is never closed for want of one.
 *
 * The stop lock guards the stopping flag and the listener; the places lock
 * guards the list of connections without the token (in the order they came);
 * the connection set is safe for concurrent use.
 */
public final class SocketServer {
    /** Connections that have not presented the token yet, at most. */
    static final int MAX_UNTRUSTED = 16;
    static final long ALIVE_CHECK_MS = 500;
    /** The longest commit period: a year. */
    static final long MAX_COMMIT_SECONDS = 366L * 24 * 3600;

    private final ServerSocket listener;
    private final AccessToken token;
    private final IndexRegistry registry;
    private final Set<Connection> connections = ConcurrentHashMap.newKeySet();
    private final Object placesLock = new Object();
    private final List<Connection> untrusted = new ArrayList<>();
    private final AtomicLong connectionCount = new AtomicLong();
    private final Object stopLock = new Object();
    private boolean stopping;

    private SocketServer(ServerSocket listener, AccessToken token, IndexRoots roots, boolean keepWriters) {
        this.listener = listener;
        this.token = token;
        this.registry = new IndexRegistry(roots, keepWriters);
    }

    public static void main(String[] args) {
        int port = -1;
        String traceDirectory = null;
        int level = ServerTrace.NORMAL;
        String aliveMonitor = null;
        String tokenFile = null;
        List<String> rootNames = new ArrayList<>();
        boolean keepWriters = false;
        long commitSeconds = 0;
        for (int i = 0; i < args.length; ++i) {
            String option = args[i];
            if (option.equals("-m")) {
                keepWriters = true;
                continue;
            }
            if (i + 1 >= args.length) {
                usage("option " + option + " needs a value");
            }
            String value = args[++i];
            switch (option) {
                case "-p":
                    try {
                        port = Integer.parseInt(value);
                    } catch (NumberFormatException e) {
                        port = -1;
                    }
                    if (port < 1 || port > 65535) {
                        usage("bad port " + value);
                    }
                    break;
                case "-t":
                    traceDirectory = value;
                    break;
                case "-l":
                    level = ServerTrace.parseLevel(value);
                    if (level < 0) {
                        usage("bad trace level " + value);
                    }
                    break;
                case "-a":
                    aliveMonitor = value;
                    break;
                case "-k":
                    tokenFile = value;
                    break;
                case "-c":
                    commitSeconds = parseSeconds(value);
                    if (commitSeconds < 0) {
                        usage("bad commit period " + value);
                    }
                    break;
                case "-r":
                    if (value.isEmpty()) {
                        usage("empty index root");
                    }
                    rootNames.add(value);
                    break;
                default:
                    usage("unknown option " + option);
            }
        }
        if (port < 0) {
            usage("no port");
        }
        if (tokenFile == null || tokenFile.isEmpty()) {
            usage("no token file");
        }
        if (rootNames.isEmpty()) {
            usage("no index root");
        }
        AccessToken token = null;
        IndexRoots roots = null;
        try {
            token = AccessToken.load(Paths.get(tokenFile));
            roots = IndexRoots.of(rootNames);
        } catch (IllegalArgumentException e) {
            usage(e.getMessage());
        }
        ServerTrace.setLevel(level);
        if (traceDirectory != null && !traceDirectory.isEmpty() && level != ServerTrace.NONE) {
            try {
                ServerTrace.toDirectory(Paths.get(traceDirectory), port);
            } catch (IOException | RuntimeException e) {
                System.err.println("searchserver: cannot write trace in " + traceDirectory + ": " + e.getMessage());
            }
        }
        BooleanQuery.setMaxClauseCount(16384);

        FileChannel alive = null;
        if (aliveMonitor != null) {
            try {
                alive = FileChannel.open(Paths.get(aliveMonitor), StandardOpenOption.READ, StandardOpenOption.WRITE);
            } catch (IOException | RuntimeException e) {
                System.err.println("searchserver: cannot open alive monitor " + aliveMonitor + ": " + e);
                System.exit(2);
            }
        }

        ServerSocket listener = null;
        try {
            listener = inheritedListener(port);
            if (listener == null) {
                listener = new ServerSocket();
                listener.setReuseAddress(true);
                listener.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), port), 50);
            }
        } catch (IOException e) {
            ServerTrace.normal("Cannot listen on port " + port + ": " + e.getMessage());
            System.err.println("searchserver: cannot listen on port " + port + ": " + e.getMessage());
            System.exit(1);
        }
        SocketServer server = new SocketServer(listener, token, roots, keepWriters);
        ServerTrace.normal("Listening on " + listener.getLocalSocketAddress() + ", index roots " + roots.paths() +
                           (keepWriters ? ", writers kept" : "") +
                           (commitSeconds > 0 ? ", commit every " + commitSeconds + " s" : ""));
        if (alive != null) {
            server.watch(alive, aliveMonitor);
        }
        if (commitSeconds > 0) {
            server.commitEvery(commitSeconds);
        }
        server.acceptLoop();
    }

    /**
     * The socket the starter bound for the server and handed down as standard
     * input, so that no other program could take the port before the server
     * listens; null when standard input is no listening socket (the server
     * then binds the port itself). One that listens anywhere but on the
     * loopback port asked for is refused.
     */
    static ServerSocket inheritedListener(int port) throws IOException {
        Channel inherited = System.inheritedChannel();
        if (!(inherited instanceof ServerSocketChannel)) {
            return null;
        }
        ServerSocketChannel channel = (ServerSocketChannel) inherited;
        SocketAddress local = channel.getLocalAddress();
        if (!(local instanceof InetSocketAddress) || ((InetSocketAddress) local).getPort() != port ||
            !((InetSocketAddress) local).getAddress().isLoopbackAddress()) {
            channel.close();
            throw new IOException("the socket handed down listens on " + local + ", not on the loopback port");
        }
        channel.configureBlocking(true);
        return channel.socket();
    }

    private static void usage(String message) {
        System.err.println("searchserver: " + message);
        System.err.println("usage: indexsock.SocketServer -p PORT -k TOKEN-FILE -r INDEX-ROOT [-r INDEX-ROOT ...] "
                           + "[-t TRACE-DIRECTORY] [-l NONE|NORMAL|VERBOSE] [-a ALIVE-MONITOR-FILE] [-m] [-c SECONDS]");
        System.exit(2);
    }

    /** A period in whole seconds, 0 to MAX_COMMIT_SECONDS; -1 when the text is not one. */
    static long parseSeconds(String text) {
        if (text.isEmpty() || text.length() > 9) {
            return -1;
        }
        for (int i = 0; i < text.length(); ++i) {
            if (text.charAt(i) < '0' || text.charAt(i) > '9') {
                return -1;
            }
        }
        long seconds = Long.parseLong(text);
        return seconds <= MAX_COMMIT_SECONDS ? seconds : -1;
    }

    private void acceptLoop() {
        while (true) {
            Socket socket;
            try {
                socket = listener.accept();
            } catch (IOException e) {
                synchronized (stopLock) {
                    if (stopping) {
                        return;
                    }
                }
                ServerTrace.normal("Accept failed: " + e.getMessage());
                continue;
            }
            Connection connection = new Connection(socket, this, registry, PeerUser.of(socket));
            Connection evicted = null;
            synchronized (placesLock) {
                if (untrusted.size() >= MAX_UNTRUSTED) {
                    evicted = untrusted.remove(untrusted.indexOf(placeToFree(untrusted)));
                }
                untrusted.add(connection);
            }
            if (evicted != null) {
                ServerTrace.normal("All places without the token are taken: closing the oldest of user " +
                                   evicted.uid() + ", " + evicted.remote());
                evicted.abort();
            }
            connections.add(connection);
            Thread thread = new Thread(connection, "connection-" + connectionCount.incrementAndGet());
            thread.setDaemon(true);
            thread.start();
        }
    }

    /** The proof of the token for a connection's challenge. */
    String tokenProof(String challenge) {
        return token.prove(challenge);
    }

    /** Whether the text a connection presents is the token. */
    boolean tokenMatches(String presented) {
        return token.matches(presented);
    }

    /**
     * The connection that gives its place up: the oldest of the user holding
     * most places (of two such users, the one whose oldest came first).
     */
    static Connection placeToFree(List<Connection> waiting) {
        Map<Integer, Integer> held = new HashMap<>();
        int most = 0;
        for (Connection each : waiting) {
            most = Math.max(most, held.merge(each.uid(), 1, Integer::sum));
        }
        for (Connection each : waiting) {
            if (held.get(each.uid()) == most) {
                return each;
            }
        }
        return waiting.get(0);
    }

    /**
     * A connection presented the token and leaves its place; false when it
     * had already given its place up (it is being closed).
     */
    boolean connectionTrusted(Connection connection) {
        synchronized (placesLock) {
            return untrusted.remove(connection);
        }
    }

    /** A connection ended. */
    void connectionEnded(Connection connection) {
        synchronized (placesLock) {
            untrusted.remove(connection);
        }
        connections.remove(connection);
    }

    /** Polls the alive-monitor file: once its holder lets the lock go, the server stops. */
    private void watch(FileChannel alive, String path) {
        Thread thread = new Thread(() -> {
            try {
                while (true) {
                    Thread.sleep(ALIVE_CHECK_MS);
                    FileLock lock = alive.tryLock(0, 1, false);
                    if (lock != null) {
                        lock.release();
                        shutdown("alive monitor " + path + " released");
                        return;
                    }
                }
            } catch (IOException | RuntimeException e) {
                shutdown("alive monitor " + path + " failed: " + e);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }, "alive-monitor");
        thread.setDaemon(true);
        thread.start();
    }

    /** Commits every index open for writing every period seconds, until the server stops. */
    private void commitEvery(long seconds) {
        Thread thread = new Thread(() -> {
            try {
                while (true) {
                    Thread.sleep(seconds * 1000);
                    registry.commitAll();
                }
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }, "periodic-commit");
        thread.setDaemon(true);
        thread.start();
    }

    /** Commits and closes every index, ends every connection and exits the process. */
    void shutdown(String reason) {
        synchronized (stopLock) {
            if (stopping) {
                return;
            }
            stopping = true;
        }
        ServerTrace.normal("Stopping: " + reason);
        try {
            listener.close();
        } catch (IOException e) {
            // The process ends anyway.
        }
        registry.closeAll();
        List<Connection> open = new ArrayList<>(connections);
        for (Connection connection : open) {
            connection.abort();
        }
        ServerTrace.normal("Stopped");
        System.exit(0);
    }
}
