package indexsock;

import java.io.IOException;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;

import indexsock.analysis.PathAnalyzer;
import org.apache.lucene.index.DirectoryReader;
import org.apache.lucene.index.IndexReader;
import org.apache.lucene.index.LeafReaderContext;
import org.apache.lucene.index.PostingsEnum;
import org.apache.lucene.index.Term;
import org.apache.lucene.index.TermStates;
import org.apache.lucene.index.Terms;
import org.apache.lucene.index.TermsEnum;
import org.apache.lucene.search.BooleanClause;
import org.apache.lucene.search.BooleanQuery;
import org.apache.lucene.search.CollectionStatistics;
import org.apache.lucene.search.DocIdSetIterator;
import org.apache.lucene.search.Explanation;
import org.apache.lucene.search.IndexSearcher;
import org.apache.lucene.search.LeafSimScorer;
import org.apache.lucene.search.PhraseQuery;
import org.apache.lucene.search.Query;
import org.apache.lucene.search.QueryVisitor;
import org.apache.lucene.search.ScoreMode;
import org.apache.lucene.search.Scorer;
import org.apache.lucene.search.TermQuery;
import org.apache.lucene.search.TermStatistics;
import org.apache.lucene.search.Weight;
import org.apache.lucene.search.similarities.Similarity;
import org.apache.lucene.util.BytesRef;

/**
 * Everything under a directory, scored as the phrase of the directory's
 * elements from the root scores it, answered from the directory's "$under:"
 * term where a segment allows.
 *
 * The path analyser gives the root token only at the start of an absolute
 * value. In a segment whose documents all carry the derived fields and hold
 * the root token at most once each (no document with two absolute paths in
 * the field), the phrase can match a document only at its one root token, so
 * it matches exactly the documents of the term, each with a frequency of
 * one; the score is then the similarity's for that frequency and the
 * document's length under the phrase's statistics, the very score the
 * phrase gives. Other segments are answered by the phrase filtered by the
 * term (the form this query stands for), so results and their order are the
 * phrase's everywhere.
 *
 * A term's statistics over an index's reader do not change while the reader
 * is open: they are kept per reader (at most STATISTICS_KEPT terms each) and
 * forgotten when it closes, so a search does not look every phrase term up
 * in every segment again.
 */
final class UnderDirectoryQuery extends Query {
    private static final int STATISTICS_KEPT = 1 << 16;
    private static final Map<IndexReader.CacheKey, Map<Term, long[]>> STATISTICS = new ConcurrentHashMap<>();
    private static final Map<IndexReader.CacheKey, Map<String, Boolean>> SINGLE_ROOT_SEGMENTS = new ConcurrentHashMap<>();

    private final PhraseQuery phrase;
    private final Term under;
    private final Query filtered;

    UnderDirectoryQuery(PhraseQuery phrase, Term under) {
        this.phrase = phrase;
        this.under = under;
        this.filtered = filteredBy(phrase, under);
    }

    /** The phrase as a required clause, filtered by the directory's term: the form this query stands for. */
    static Query filteredBy(Query phrase, Term under) {
        BooleanQuery.Builder filtered = new BooleanQuery.Builder();
        filtered.add(phrase, BooleanClause.Occur.MUST);
        filtered.add(new TermQuery(under), BooleanClause.Occur.FILTER);
        return filtered.build();
    }

    /**
     * Whether the segment carries the derived fields and none of its
     * documents holds the root token of the field twice. Worked out once
     * per segment core: neither answer changes while the core is open.
     */
    private static boolean singleRoot(LeafReaderContext context, String field) throws IOException {
        if (!DerivedQuery.derived(context)) {
            return false;
        }
        IndexReader.CacheHelper helper = context.reader().getCoreCacheHelper();
        if (helper == null) {
            return countRoots(context, field);
        }
        IndexReader.CacheKey key = helper.getKey();
        Map<String, Boolean> fields = SINGLE_ROOT_SEGMENTS.get(key);
        if (fields == null) {
            Map<String, Boolean> fresh = new ConcurrentHashMap<>();
            fields = SINGLE_ROOT_SEGMENTS.putIfAbsent(key, fresh);
            if (fields == null) {
                fields = fresh;
                helper.addClosedListener(SINGLE_ROOT_SEGMENTS::remove);
            }
        }
        Boolean known = fields.get(field);
        if (known == null) {
            known = countRoots(context, field);
            fields.put(field, known);
        }
        return known;
    }

    private static boolean countRoots(LeafReaderContext context, String field) throws IOException {
        Terms terms = context.reader().terms(field);
        if (terms == null) {
            return true;
        }
        TermsEnum iterator = terms.iterator();
        if (!iterator.seekExact(new BytesRef(PathAnalyzer.ROOT))) {
            return true;
        }
        long total = iterator.totalTermFreq();
        return total >= 0 && total == iterator.docFreq();
    }

    /** The phrase term's document frequency and total frequency over the searcher's reader. */
    private static long[] statistics(IndexSearcher searcher, Term term) throws IOException {
        IndexReader reader = searcher.getIndexReader();
        // Only a directory reader is closed when it is done with, which
        // forgets what was kept for it; a search's reader over several
        // indexes is not.
        IndexReader.CacheHelper helper = reader instanceof DirectoryReader ? reader.getReaderCacheHelper() : null;
        Map<Term, long[]> kept = null;
        if (helper != null) {
            IndexReader.CacheKey key = helper.getKey();
            kept = STATISTICS.get(key);
            if (kept == null) {
                Map<Term, long[]> fresh = new ConcurrentHashMap<>();
                kept = STATISTICS.putIfAbsent(key, fresh);
                if (kept == null) {
                    kept = fresh;
                    helper.addClosedListener(STATISTICS::remove);
                }
            }
            long[] known = kept.get(term);
            if (known != null) {
                return known;
            }
        }
        TermStates states = TermStates.build(searcher.getTopReaderContext(), term, true);
        long[] found = {states.docFreq(), states.totalTermFreq()};
        if (kept != null) {
            if (kept.size() >= STATISTICS_KEPT) {
                kept.clear();
            }
            kept.put(term, found);
        }
        return found;
    }

    /** The phrase's scorer as the phrase's own weight makes it; null when a term is in no document. */
    private Similarity.SimScorer phraseScorer(IndexSearcher searcher, float boost) throws IOException {
        Term[] terms = phrase.getTerms();
        TermStatistics[] termStatistics = new TermStatistics[terms.length];
        int upTo = 0;
        for (Term term : terms) {
            long[] found = statistics(searcher, term);
            if (found[0] > 0) {
                termStatistics[upTo++] = searcher.termStatistics(term, (int) found[0], found[1]);
            }
        }
        if (upTo == 0) {
            return null;
        }
        CollectionStatistics collection = searcher.collectionStatistics(phrase.getField());
        if (collection == null) {
            return null;
        }
        return searcher.getSimilarity().scorer(boost, collection, Arrays.copyOf(termStatistics, upTo));
    }

    @Override
    public Query rewrite(IndexReader reader) {
        return this;
    }

    @Override
    public Weight createWeight(IndexSearcher searcher, ScoreMode scoreMode, float boost) throws IOException {
        String field = phrase.getField();
        List<LeafReaderContext> leaves = searcher.getIndexReader().leaves();
        boolean[] single = new boolean[leaves.size()];
        boolean anyOther = false;
        for (LeafReaderContext leaf : leaves) {
            single[leaf.ord] = singleRoot(leaf, field);
            anyOther |= !single[leaf.ord];
        }
        Weight other = anyOther ? searcher.createWeight(searcher.rewrite(filtered), scoreMode, boost) : null;
        boolean scores = scoreMode.needsScores();
        Similarity.SimScorer simScorer = scores ? phraseScorer(searcher, boost) : null;
        return new Weight(this) {
            @Override
            @SuppressWarnings("deprecation")
            public void extractTerms(Set<Term> terms) {
                terms.addAll(Arrays.asList(phrase.getTerms()));
                terms.add(under);
            }

            @Override
            public Explanation explain(LeafReaderContext context, int doc) throws IOException {
                if (!single[context.ord]) {
                    return other.explain(context, doc);
                }
                Scorer scorer = scorer(context);
                if (scorer == null || scorer.iterator().advance(doc) != doc) {
                    return Explanation.noMatch("no path under " + under.text());
                }
                return Explanation.match(scorer.score(), "phrase of frequency 1 under " + under.text());
            }

            @Override
            public Scorer scorer(LeafReaderContext context) throws IOException {
                if (!single[context.ord]) {
                    return other.scorer(context);
                }
                if (scores && simScorer == null) {
                    return null;
                }
                Terms terms = context.reader().terms(under.field());
                if (terms == null) {
                    return null;
                }
                TermsEnum iterator = terms.iterator();
                if (!iterator.seekExact(under.bytes())) {
                    return null;
                }
                PostingsEnum postings = iterator.postings(null, PostingsEnum.NONE);
                LeafSimScorer leafScorer = scores ? new LeafSimScorer(simScorer, context.reader(), field, true) : null;
                return new Scorer(this) {
                    @Override
                    public int docID() {
                        return postings.docID();
                    }

                    @Override
                    public DocIdSetIterator iterator() {
                        return postings;
                    }

                    @Override
                    public float score() throws IOException {
                        return leafScorer == null ? 0f : leafScorer.score(postings.docID(), 1f);
                    }

                    @Override
                    public float getMaxScore(int upTo) {
                        return Float.MAX_VALUE;
                    }
                };
            }

            @Override
            public boolean isCacheable(LeafReaderContext context) {
                return other == null || other.isCacheable(context);
            }
        };
    }

    @Override
    public void visit(QueryVisitor visitor) {
        filtered.visit(visitor.getSubVisitor(BooleanClause.Occur.MUST, this));
    }

    @Override
    public String toString(String field) {
        return "under(" + phrase.toString(field) + ")";
    }

    @Override
    public boolean equals(Object other) {
        return sameClassAs(other) && phrase.equals(((UnderDirectoryQuery) other).phrase) &&
               under.equals(((UnderDirectoryQuery) other).under);
    }

    @Override
    public int hashCode() {
        return Objects.hash(classHash(), phrase, under);
    }
}
