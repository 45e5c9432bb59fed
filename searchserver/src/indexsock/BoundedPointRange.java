package indexsock;

import java.io.IOException;
import java.util.Arrays;
import java.util.Objects;

import org.apache.lucene.index.IndexReader;
import org.apache.lucene.index.LeafReaderContext;
import org.apache.lucene.index.PointValues;
import org.apache.lucene.search.FilterWeight;
import org.apache.lucene.search.IndexSearcher;
import org.apache.lucene.search.PointRangeQuery;
import org.apache.lucene.search.Query;
import org.apache.lucene.search.QueryVisitor;
import org.apache.lucene.search.ScoreMode;
import org.apache.lucene.search.Scorer;
import org.apache.lucene.search.ScorerSupplier;
import org.apache.lucene.search.Weight;

/**
 * A one-dimensional point range that passes over every segment whose points
 * all lie outside it, by the bounds the segment keeps, before its point tree
 * is opened. Lucene's range opens the tree of every segment twice (to
 * estimate what it matches, then to find it), and a time search over an
 * index written in time order matches in one or two of its segments. It
 * matches and scores exactly as the range it wraps.
 */
final class BoundedPointRange extends Query {
    private final PointRangeQuery range;

    BoundedPointRange(PointRangeQuery range) {
        if (range.getNumDims() != 1) {
            throw new IllegalArgumentException("a bounded point range has one dimension");
        }
        this.range = range;
    }

    /** Whether the segment's points may hold a value in the range. */
    private boolean mayMatch(LeafReaderContext context) throws IOException {
        PointValues values = context.reader().getPointValues(range.getField());
        if (values == null || values.size() == 0) {
            return false;
        }
        int bytes = range.getBytesPerDim();
        return Arrays.compareUnsigned(range.getLowerPoint(), 0, bytes, values.getMaxPackedValue(), 0, bytes) <= 0 &&
               Arrays.compareUnsigned(range.getUpperPoint(), 0, bytes, values.getMinPackedValue(), 0, bytes) >= 0;
    }

    @Override
    public Query rewrite(IndexReader reader) {
        return this;
    }

    @Override
    public Weight createWeight(IndexSearcher searcher, ScoreMode scoreMode, float boost) throws IOException {
        return new FilterWeight(this, range.createWeight(searcher, scoreMode, boost)) {
            @Override
            public Scorer scorer(LeafReaderContext context) throws IOException {
                return mayMatch(context) ? in.scorer(context) : null;
            }

            @Override
            public ScorerSupplier scorerSupplier(LeafReaderContext context) throws IOException {
                return mayMatch(context) ? in.scorerSupplier(context) : null;
            }
        };
    }

    @Override
    public void visit(QueryVisitor visitor) {
        range.visit(visitor);
    }

    @Override
    public String toString(String field) {
        return range.toString(field);
    }

    @Override
    public boolean equals(Object other) {
        return sameClassAs(other) && range.equals(((BoundedPointRange) other).range);
    }

    @Override
    public int hashCode() {
        return Objects.hash(classHash(), range);
    }
}
