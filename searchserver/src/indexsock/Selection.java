package indexsock;

import java.io.IOException;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

import org.apache.lucene.index.DirectoryReader;

/**
 * The indexes one "IO" command selected, in order, each with whether it was
 * opened for writing and its default analyser (from "T<n>"; the first
 * index's default serves the whole selection). Searches span all of them;
 * adds go to the first one opened for writing; deletes and commits to every
 * one opened for writing. Immutable.
 */
final class Selection {
    static final class Entry {
        final IndexHandle handle;
        final boolean write;
        final int analyzer;

        Entry(IndexHandle handle, boolean write, int analyzer) {
            this.handle = handle;
            this.write = write;
            this.analyzer = analyzer;
        }
    }

    final List<Entry> entries;

    Selection(List<Entry> entries) {
        this.entries = Collections.unmodifiableList(new ArrayList<>(entries));
    }

    int defaultAnalyzer() {
        return entries.get(0).analyzer;
    }

    List<IndexHandle> writables() {
        List<IndexHandle> out = new ArrayList<>();
        for (Entry entry : entries) {
            if (entry.write) {
                out.add(entry.handle);
            }
        }
        return out;
    }

    IndexHandle firstWritable() throws ProtocolException {
        List<IndexHandle> writables = writables();
        if (writables.isEmpty()) {
            throw ProtocolException.failed("no index of the selection is open for writing");
        }
        return writables.get(0);
    }

    void commit() throws IOException {
        for (IndexHandle handle : writables()) {
            handle.commit();
        }
    }

    /** The selection ends: gives back the writers it opened. Called once. */
    void releaseWriters() {
        for (IndexHandle handle : writables()) {
            handle.releaseWriter();
        }
    }

    /** A reader of each index, referenced for the caller. */
    List<DirectoryReader> acquireReaders() throws IOException {
        List<DirectoryReader> readers = new ArrayList<>();
        try {
            for (Entry entry : entries) {
                readers.add(entry.handle.acquireReader());
            }
        } catch (IOException | RuntimeException e) {
            for (DirectoryReader reader : readers) {
                reader.decRef();
            }
            throw e;
        }
        return readers;
    }
}
