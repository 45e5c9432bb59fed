package indexsock;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

import org.apache.lucene.index.DirectoryReader;
import org.apache.lucene.store.FSDirectory;
import org.apache.lucene.store.LockObtainFailedException;

/**
 * Every index the server holds open, by the real path it lies at. Only paths
 * under the server's index roots are opened. Indexes stay open until the
 * server stops; their writers too when the server keeps writers, else only
 * while a selection holds them. One lock guards the table.
 */
final class IndexRegistry {
    private final IndexRoots roots;
    private final boolean keepWriters;
    private final Map<Path, IndexHandle> open = new HashMap<>();
    private boolean closed;

    IndexRegistry(IndexRoots roots, boolean keepWriters) {
        this.roots = roots;
        this.keepWriters = keepWriters;
    }

    /**
     * Opens (or finds) the index at name; write opens its writer (to be
     * given back with IndexHandle.releaseWriter()), create makes it when
     * absent.
     */
    synchronized IndexHandle open(String name, boolean write, boolean create) throws ProtocolException {
        if (closed) {
            throw ProtocolException.failed("server is stopping");
        }
        Path path;
        try {
            path = roots.check(name);
        } catch (IOException e) {
            throw ProtocolException.failed("cannot open index " + name + ": " + e);
        }
        IndexHandle handle = open.get(path);
        try {
            if (handle == null) {
                if (create) {
                    Files.createDirectories(path);
                } else if (!Files.isDirectory(path)) {
                    throw ProtocolException.failed("index does not exist: " + path);
                }
                FSDirectory directory = FSDirectory.open(path);
                IndexHandle fresh = new IndexHandle(path, directory, keepWriters);
                try {
                    if (write) {
                        fresh.openWriter(create);
                    } else if (!DirectoryReader.indexExists(directory)) {
                        throw ProtocolException.failed("no index in " + path);
                    }
                    fresh.refresh();
                } catch (IOException | ProtocolException | RuntimeException e) {
                    directory.close();
                    throw e;
                }
                open.put(path, fresh);
                ServerTrace.normal("Opened index " + path + (write ? " for writing" : ""));
                return fresh;
            }
            if (write) {
                handle.openWriter(create);
            } else {
                handle.refresh();
            }
            return handle;
        } catch (LockObtainFailedException e) {
            throw ProtocolException.failed("index is locked by another process: " + path);
        } catch (IOException e) {
            throw ProtocolException.failed("cannot open index " + path + ": " + e.getMessage());
        }
    }

    /**
     * Commits every index that has a writer open; the periodic commit. The
     * commits run outside the lock, which adds and opens may need meanwhile;
     * a handle closed in between commits nothing.
     */
    void commitAll() {
        List<IndexHandle> handles;
        synchronized (this) {
            if (closed) {
                return;
            }
            handles = new ArrayList<>(open.values());
        }
        for (IndexHandle handle : handles) {
            try {
                handle.commit();
            } catch (IOException | RuntimeException e) {
                ServerTrace.normal("Periodic commit of " + handle.path + " failed: " + e);
            }
        }
    }

    /** Commits and closes every index; later opens are refused. */
    synchronized void closeAll() {
        closed = true;
        List<IndexHandle> handles = new ArrayList<>(open.values());
        open.clear();
        for (IndexHandle handle : handles) {
            handle.close();
        }
    }
}
