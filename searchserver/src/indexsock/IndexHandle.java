package indexsock;

import indexsock.analysis.FieldAnalyzer;

import java.io.IOException;
import java.nio.file.Path;

import org.apache.lucene.document.Document;
import org.apache.lucene.index.DirectoryReader;
import org.apache.lucene.index.IndexWriter;
import org.apache.lucene.index.IndexWriterConfig;
import org.apache.lucene.search.Query;
import org.apache.lucene.store.FSDirectory;

/**
 * One index directory open in the server: its writer (while some selection
 * holds it for writing) and the reader of its last commit, which searches
 * take a reference on. Searches see what was committed: every commit
 * refreshes the reader.
 *
 * A server that keeps its writers (option -m) closes a writer only when it
 * stops. Otherwise the writer is counted by the selections that opened it
 * for writing and is committed and closed when the last of them ends, so
 * that another server may write the same directory in between.
 *
 * The handle's lock guards the writer, its count, the reader and the closed
 * flag, commits and refreshes; adds and deletes go to the writer, which is
 * thread-safe, outside it.
 */
final class IndexHandle {
    static final FieldAnalyzer ANALYZER = new FieldAnalyzer();
    /** What the writer buffers before it flushes a segment by itself. */
    static final double RAM_BUFFER_MB = 64;
    static final ServerCodec CODEC = new ServerCodec();

    final Path path;
    private final FSDirectory directory;
    private final boolean keepWriter;
    private IndexWriter writer;
    private int writerUsers;
    private DirectoryReader reader;
    private boolean closed;

    IndexHandle(Path path, FSDirectory directory, boolean keepWriter) {
        this.path = path;
        this.directory = directory;
        this.keepWriter = keepWriter;
    }

    FSDirectory directory() {
        return directory;
    }

    synchronized boolean writable() {
        return writer != null;
    }

    /**
     * Opens the writer for one more selection; create makes a new empty
     * index where there is none. Each call is matched by releaseWriter().
     */
    synchronized void openWriter(boolean create) throws IOException {
        if (writer != null) {
            ++writerUsers;
            return;
        }
        IndexWriterConfig config = new IndexWriterConfig(ANALYZER);
        config.setOpenMode(create ? IndexWriterConfig.OpenMode.CREATE_OR_APPEND : IndexWriterConfig.OpenMode.APPEND);
        // Clients commit every batch: each commit writes the segment it
        // flushes once, not again into a compound file, and merges do the
        // same.
        config.setRAMBufferSizeMB(RAM_BUFFER_MB);
        config.setCodec(CODEC);
        config.setUseCompoundFile(false);
        config.getMergePolicy().setNoCFSRatio(0.0);
        IndexWriter opened = new IndexWriter(directory, config);
        if (!DirectoryReader.indexExists(directory)) {
            // A reader needs a commit to open: a new index starts with an empty one.
            opened.commit();
        }
        writer = opened;
        writerUsers = 1;
        refresh();
    }

    /**
     * A selection that opened the writer ends. The last one commits and
     * closes it unless the server keeps its writers.
     */
    synchronized void releaseWriter() {
        if (writerUsers > 0) {
            --writerUsers;
        }
        if (writerUsers > 0 || keepWriter || writer == null) {
            return;
        }
        IndexWriter closing = writer;
        writer = null;
        try {
            closing.commit();
            closing.close();
            ServerTrace.normal("Closed the writer of " + path);
        } catch (IOException | RuntimeException e) {
            ServerTrace.normal("Failed to close the writer of " + path + ": " + e);
        }
        try {
            refresh();
        } catch (IOException | RuntimeException e) {
            ServerTrace.normal("Failed to refresh " + path + ": " + e);
        }
    }

    /** Opens or refreshes the reader of the last commit. */
    synchronized void refresh() throws IOException {
        if (reader == null) {
            reader = DirectoryReader.open(directory);
            return;
        }
        DirectoryReader newer = DirectoryReader.openIfChanged(reader);
        if (newer != null) {
            DirectoryReader old = reader;
            reader = newer;
            old.decRef();
        }
    }

    /** The current reader with a reference for the caller, who releases it with decRef(). */
    synchronized DirectoryReader acquireReader() throws IOException {
        if (reader == null) {
            refresh();
        }
        reader.incRef();
        return reader;
    }

    private synchronized IndexWriter writer() throws ProtocolException {
        if (writer == null) {
            throw ProtocolException.failed("index is not open for writing: " + path);
        }
        return writer;
    }

    void add(Document document) throws IOException, ProtocolException {
        writer().addDocument(document);
    }

    void delete(Query query) throws IOException, ProtocolException {
        writer().deleteDocuments(query);
    }

    synchronized void commit() throws IOException {
        if (closed) {
            return;
        }
        if (writer != null && writer.hasUncommittedChanges()) {
            writer.commit();
        }
        refresh();
    }

    synchronized void optimise() throws IOException {
        if (writer != null) {
            writer.forceMerge(1);
            writer.commit();
        }
        refresh();
    }

    /** Commits and closes everything; the handle is not used again. */
    synchronized void close() {
        closed = true;
        try {
            if (writer != null) {
                writer.commit();
                writer.close();
            }
        } catch (IOException | RuntimeException e) {
            ServerTrace.normal("Failed to close the writer of " + path + ": " + e);
        }
        writer = null;
        try {
            if (reader != null) {
                reader.decRef();
            }
            directory.close();
        } catch (IOException e) {
            ServerTrace.normal("Failed to close " + path + ": " + e);
        }
        reader = null;
    }
}
