package indexsock;

import java.io.IOException;

import org.apache.lucene.codecs.FilterCodec;
import org.apache.lucene.codecs.PointsFormat;
import org.apache.lucene.codecs.PointsReader;
import org.apache.lucene.codecs.PointsWriter;
import org.apache.lucene.codecs.StoredFieldsFormat;
import org.apache.lucene.codecs.compressing.CompressingStoredFieldsFormat;
import org.apache.lucene.codecs.compressing.CompressionMode;
import org.apache.lucene.codecs.lucene86.Lucene86PointsReader;
import org.apache.lucene.codecs.lucene86.Lucene86PointsWriter;
import org.apache.lucene.codecs.lucene87.Lucene87Codec;
import org.apache.lucene.index.SegmentReadState;
import org.apache.lucene.index.SegmentWriteState;
import org.apache.lucene.util.bkd.BKDWriter;

/**
 * The codec the server writes segments with: Lucene's own, but with stored
 * fields in small chunks of plain LZ4, so that the stored values of one hit
 * are read by decompressing a few kilobytes, and point trees with small
 * leaves. Searches return stored values hit by hit, and Lucene's default for
 * them (large chunks against a preset dictionary) cost most of a search's
 * time. The points keep Lucene's format, whose files record their leaves'
 * size. Segments written before keep their own codec and are read as they
 * are; a merge writes this one.
 *
 * Registered under NAME in the jar's services file, by which a reader finds
 * it again; no instance state.
 */
public final class ServerCodec extends FilterCodec {
    public static final String NAME = "QuarnServer87";
    static final int CHUNK_BYTES = 16 * 1024;
    static final int CHUNK_DOCUMENTS = 128;
    static final int BLOCK_SHIFT = 10;

    private final StoredFieldsFormat storedFields =
        new CompressingStoredFieldsFormat("QuarnServerStoredFields", CompressionMode.FAST, CHUNK_BYTES,
                                          CHUNK_DOCUMENTS, BLOCK_SHIFT);

    /**
     * The points of a leaf of a point tree. Lucene's 512 made a time search,
     * whose 100 or so matches lie in one leaf of a segment written in time
     * order, compare and decode all 512 of its points, half of the search's
     * cost; the deeper tree costs less.
     */
    static final int LEAF_POINTS = 128;
    private final PointsFormat points = new PointsFormat() {
        @Override
        public PointsWriter fieldsWriter(SegmentWriteState state) throws IOException {
            return new Lucene86PointsWriter(state, LEAF_POINTS, BKDWriter.DEFAULT_MAX_MB_SORT_IN_HEAP);
        }

        @Override
        public PointsReader fieldsReader(SegmentReadState state) throws IOException {
            return new Lucene86PointsReader(state);
        }
    };

    @Override
    public PointsFormat pointsFormat() {
        return points;
    }

    public ServerCodec() {
        super(NAME, new Lucene87Codec());
    }

    @Override
    public StoredFieldsFormat storedFieldsFormat() {
        return storedFields;
    }
}
