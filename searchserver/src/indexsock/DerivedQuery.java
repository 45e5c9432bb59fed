package indexsock;

import java.io.IOException;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;

import org.apache.lucene.index.IndexReader;
import org.apache.lucene.index.LeafReaderContext;
import org.apache.lucene.index.Term;
import org.apache.lucene.search.BooleanClause;
import org.apache.lucene.search.Explanation;
import org.apache.lucene.search.IndexSearcher;
import org.apache.lucene.search.Query;
import org.apache.lucene.search.QueryVisitor;
import org.apache.lucene.search.ScoreMode;
import org.apache.lucene.search.Scorer;
import org.apache.lucene.search.Weight;

/**
 * A query answered from the fields the server derives for each document
 * (Documents) wherever a segment's documents all carry them, and as its
 * exact form elsewhere. The two forms match the same documents and score
 * them alike, so results and their order do not depend on which segments
 * were written before the derived fields existed: the fast form either
 * filters the exact one (its scores are the exact one's) or, for constant
 * scores, matches what the exact one matches.
 */
final class DerivedQuery extends Query {
    private static final Term DERIVED = new Term(Documents.FORMAT, Documents.FORMAT_DERIVED);
    private static final Map<IndexReader.CacheKey, Boolean> DERIVED_SEGMENTS = new ConcurrentHashMap<>();

    private final Query exact;
    private final Query fast;

    DerivedQuery(Query exact, Query fast) {
        this.exact = exact;
        this.fast = fast;
    }

    Query exact() {
        return exact;
    }

    Query fast() {
        return fast;
    }

    /**
     * Whether every document of the segment carries the derived fields. A
     * segment's answer never changes (deletions change neither its document
     * count nor its term's document frequency), so it is worked out once
     * per segment core and forgotten when the core closes.
     */
    static boolean derived(LeafReaderContext context) throws IOException {
        IndexReader.CacheHelper helper = context.reader().getCoreCacheHelper();
        if (helper == null) {
            return countDerived(context);
        }
        IndexReader.CacheKey key = helper.getKey();
        Boolean known = DERIVED_SEGMENTS.get(key);
        if (known != null) {
            return known;
        }
        boolean answer = countDerived(context);
        if (DERIVED_SEGMENTS.putIfAbsent(key, answer) == null) {
            helper.addClosedListener(DERIVED_SEGMENTS::remove);
        }
        return answer;
    }

    private static boolean countDerived(LeafReaderContext context) throws IOException {
        int documents = context.reader().maxDoc();
        return documents == 0 || context.reader().docFreq(DERIVED) == documents;
    }

    @Override
    public Query rewrite(IndexReader reader) throws IOException {
        Query exactRewritten = exact.rewrite(reader);
        Query fastRewritten = fast.rewrite(reader);
        if (exactRewritten != exact || fastRewritten != fast) {
            return new DerivedQuery(exactRewritten, fastRewritten);
        }
        return this;
    }

    @Override
    public Weight createWeight(IndexSearcher searcher, ScoreMode scoreMode, float boost) throws IOException {
        List<LeafReaderContext> leaves = searcher.getIndexReader().leaves();
        boolean[] derived = new boolean[leaves.size()];
        boolean anyExact = false;
        for (LeafReaderContext leaf : leaves) {
            derived[leaf.ord] = derived(leaf);
            anyExact |= !derived[leaf.ord];
        }
        Weight fastWeight = searcher.createWeight(searcher.rewrite(fast), scoreMode, boost);
        // Where every segment has the derived fields, the exact form is never
        // asked: its weight (a term look-up in every segment) is not made.
        Weight exactWeight = anyExact ? searcher.createWeight(searcher.rewrite(exact), scoreMode, boost) : null;
        return new Weight(this) {
            // A weight is asked only for the segments of the searcher that
            // made it.
            private Weight chosen(LeafReaderContext context) {
                return derived[context.ord] ? fastWeight : exactWeight;
            }

            @Override
            @SuppressWarnings("deprecation")
            public void extractTerms(Set<Term> terms) {
                (exactWeight != null ? exactWeight : fastWeight).extractTerms(terms);
            }

            @Override
            public Explanation explain(LeafReaderContext context, int doc) throws IOException {
                return chosen(context).explain(context, doc);
            }

            @Override
            public Scorer scorer(LeafReaderContext context) throws IOException {
                return chosen(context).scorer(context);
            }

            @Override
            public boolean isCacheable(LeafReaderContext context) {
                return fastWeight.isCacheable(context) && (exactWeight == null || exactWeight.isCacheable(context));
            }
        };
    }

    @Override
    public void visit(QueryVisitor visitor) {
        exact.visit(visitor.getSubVisitor(BooleanClause.Occur.MUST, this));
    }

    @Override
    public String toString(String field) {
        return "derived(" + exact.toString(field) + ")";
    }

    @Override
    public boolean equals(Object other) {
        return sameClassAs(other) && exact.equals(((DerivedQuery) other).exact) &&
               fast.equals(((DerivedQuery) other).fast);
    }

    @Override
    public int hashCode() {
        return Objects.hash(classHash(), exact, fast);
    }
}
