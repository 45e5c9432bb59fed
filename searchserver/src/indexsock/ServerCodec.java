package indexsock;

import org.apache.lucene.codecs.FilterCodec;
import org.apache.lucene.codecs.StoredFieldsFormat;
import org.apache.lucene.codecs.compressing.CompressingStoredFieldsFormat;
import org.apache.lucene.codecs.compressing.CompressionMode;
import org.apache.lucene.codecs.lucene87.Lucene87Codec;

/**
 * The codec the server writes segments with: Lucene's own, but with stored
 * fields in small chunks of plain LZ4, so that the stored values of one hit
 * are read by decompressing a few kilobytes. Searches return stored values
 * hit by hit, and Lucene's default for them (large chunks against a preset
 * dictionary) cost most of a search's time. Segments written before keep
 * their own codec and are read as they are; a merge writes this one.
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

    public ServerCodec() {
        super(NAME, new Lucene87Codec());
    }

    @Override
    public StoredFieldsFormat storedFieldsFormat() {
        return storedFields;
    }
}
