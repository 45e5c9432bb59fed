package indexsock;

import java.io.IOException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;

import org.apache.lucene.codecs.StoredFieldsReader;
import org.apache.lucene.document.Document;
import org.apache.lucene.index.CodecReader;
import org.apache.lucene.index.DirectoryReader;
import org.apache.lucene.index.IndexReader;
import org.apache.lucene.index.IndexableField;
import org.apache.lucene.index.LeafReaderContext;
import org.apache.lucene.index.MultiReader;
import org.apache.lucene.index.ReaderUtil;
import org.apache.lucene.search.FieldDoc;
import org.apache.lucene.search.IndexSearcher;
import org.apache.lucene.search.Query;
import org.apache.lucene.search.ScoreDoc;
import org.apache.lucene.search.Sort;
import org.apache.lucene.search.TopFieldCollector;
import org.apache.lucene.search.TopFieldDocs;

/**
 * The results of one search, handed out a page at a time. The session holds
 * references on the readers it searched, so that every page comes from the
 * same state of the indexes; close() releases them. A page after the first is
 * searched again from behind the last hit handed out, so that nothing but the
 * current page is held, except for distinct results, which are collected
 * whole (at most DISTINCT_SCAN_LIMIT hits are looked at).
 *
 * The stored values of a page's hits are read in the order of the index,
 * each segment's through one sequential reader, which decompresses each
 * chunk of stored values once for all the hits in it (the hits of a search
 * often lie side by side); the page keeps its order.
 */
final class SearchSession implements AutoCloseable {
    static final int DISTINCT_SCAN_LIMIT = 1_000_000;

    private final List<DirectoryReader> readers;
    private final IndexSearcher searcher;
    private final Query query;
    private final Sort sort;
    private final int pageSize;
    private final Set<String> load;
    private final List<String> fields;
    private final long hits;
    private final long total;
    private long delivered;
    private FieldDoc after;
    private ScoreDoc[] firstPage;
    private List<Document> rows;

    SearchSession(Selection selection, Query query, Sort sort, Queries.Return returns) throws IOException {
        this.readers = selection.acquireReaders();
        try {
            IndexReader reader = readers.size() == 1 ? readers.get(0)
                                                     : new MultiReader(readers.toArray(new IndexReader[0]), false);
            this.searcher = new IndexSearcher(reader);
            // Lucene's shared query cache weighs each search's filters in every
            // segment before it searches them, which cost a time-range search
            // a seventh of its time, and the searches of a catalogue seldom
            // repeat.
            searcher.setQueryCache(null);
            this.query = query;
            this.sort = sort;
            this.pageSize = returns.pageSize;
            this.fields = returns.fields;
            this.load = fields.isEmpty() ? null : new HashSet<>(fields);
            long found;
            if (returns.distinct) {
                rows = distinctRows(returns.maximum);
                found = rows.size();
            } else {
                TopFieldCollector collector = TopFieldCollector.create(sort, Math.max(pageSize, 1), null, Integer.MAX_VALUE);
                searcher.search(query, collector);
                TopFieldDocs top = collector.topDocs();
                found = top.totalHits.value;
                firstPage = top.scoreDocs;
            }
            hits = found;
            total = returns.maximum > 0 ? Math.min(found, returns.maximum) : found;
        } catch (IOException | RuntimeException e) {
            close();
            throw e;
        }
    }

    private List<Document> distinctRows(long maximum) throws IOException {
        int scan = Math.min(searcher.count(query), DISTINCT_SCAN_LIMIT);
        TopFieldDocs top = searcher.search(query, Math.max(scan, 1), sort);
        Map<List<String>, Document> seen = new LinkedHashMap<>();
        for (ScoreDoc hit : top.scoreDocs) {
            Document document = load(hit.doc);
            List<String> key = new ArrayList<>();
            for (IndexableField field : document.getFields()) {
                if (load == null || load.contains(field.name())) {
                    key.add(field.name());
                    key.add(valueOf(field));
                }
            }
            seen.putIfAbsent(key, document);
            if (maximum > 0 && seen.size() >= maximum) {
                break;
            }
        }
        return new ArrayList<>(seen.values());
    }

    private Document load(int doc) throws IOException {
        return load == null ? searcher.doc(doc) : searcher.doc(doc, load);
    }

    /** The rows of the hits, in the hits' order (see the class comment). */
    private List<StoredRow> loadAll(ScoreDoc[] hits) throws IOException {
        Integer[] order = new Integer[hits.length];
        for (int i = 0; i < hits.length; ++i) {
            order[i] = i;
        }
        Arrays.sort(order, (a, b) -> Integer.compare(hits[a].doc, hits[b].doc));
        List<LeafReaderContext> leaves = searcher.getIndexReader().leaves();
        StoredRow[] rows = new StoredRow[hits.length];
        int leafIndex = -1;
        LeafReaderContext leaf = null;
        StoredFieldsReader sequential = null;
        StoredRow.Reader visitor = null;
        for (int at : order) {
            int doc = hits[at].doc;
            int index = ReaderUtil.subIndex(doc, leaves);
            if (index != leafIndex) {
                leafIndex = index;
                leaf = leaves.get(index);
                sequential = leaf.reader() instanceof CodecReader
                                 ? ((CodecReader) leaf.reader()).getFieldsReader().getMergeInstance()
                                 : null;
                // Field numbers are the segment's own.
                visitor = new StoredRow.Reader(leaf.reader().getFieldInfos(), fields);
            }
            visitor.clear();
            if (sequential != null) {
                sequential.visitDocument(doc - leaf.docBase, visitor);
            } else {
                leaf.reader().document(doc - leaf.docBase, visitor);
            }
            rows[at] = visitor.row();
        }
        return Arrays.asList(rows);
    }

    long hits() {
        return hits;
    }

    boolean exhausted() {
        return delivered >= total;
    }

    /** The next page, at most the page size and the results left. */
    List<StoredRow> nextPage() throws IOException {
        int count = (int) Math.min(pageSize, total - delivered);
        List<StoredRow> page = new ArrayList<>();
        if (count <= 0) {
            return page;
        }
        if (rows != null) {
            for (Document row : rows.subList((int) delivered, (int) delivered + count)) {
                page.add(StoredRow.of(fieldsOf(row)));
            }
        } else {
            ScoreDoc[] docs = firstPage;
            firstPage = null;
            if (docs == null) {
                TopFieldCollector collector = TopFieldCollector.create(sort, count, after, count);
                searcher.search(query, collector);
                docs = collector.topDocs().scoreDocs;
            }
            docs = Arrays.copyOf(docs, Math.min(docs.length, count));
            page.addAll(loadAll(docs));
            if (docs.length > 0) {
                after = (FieldDoc) docs[docs.length - 1];
            }
        }
        delivered += page.size();
        if (page.size() < count) {
            delivered = total;
        }
        return page;
    }

    /** The stored fields of a hit in reply order: the requested ones in their order, else all. */
    private List<String[]> fieldsOf(Document document) {
        List<String[]> out = new ArrayList<>();
        if (fields.isEmpty()) {
            for (IndexableField field : document.getFields()) {
                out.add(new String[] {field.name(), valueOf(field)});
            }
            return out;
        }
        for (String name : fields) {
            for (IndexableField field : document.getFields(name)) {
                out.add(new String[] {name, valueOf(field)});
            }
        }
        return out;
    }

    private static String valueOf(IndexableField field) {
        if (field.binaryValue() != null) {
            return field.binaryValue().utf8ToString();
        }
        String text = field.stringValue();
        return text == null ? "" : text;
    }

    @Override
    public void close() {
        for (DirectoryReader reader : readers) {
            try {
                reader.decRef();
            } catch (IOException e) {
                ServerTrace.normal("Failed to release a reader: " + e);
            }
        }
        readers.clear();
    }
}
