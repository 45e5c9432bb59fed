package indexsock;

import java.io.IOException;
import java.util.Objects;

import org.apache.lucene.index.IndexReader;
import org.apache.lucene.index.LeafReaderContext;
import org.apache.lucene.search.BooleanClause;
import org.apache.lucene.search.BooleanQuery;
import org.apache.lucene.search.ConstantScoreQuery;
import org.apache.lucene.search.MatchNoDocsQuery;
import org.apache.lucene.search.Query;
import org.apache.lucene.search.QueryVisitor;

/**
 * The range of a padded number field as the derived fields answer it, with
 * a constant score: the numbers in the range (a point range, absent when no
 * number can lie in it) or the values that are no padded number, by their
 * text. Rewritten against a reader to the number range alone where no
 * segment holds such a value, which is where most indexes are: a search then
 * neither walks an empty field in every segment nor weighs a disjunction.
 */
final class PaddedRange extends Query {
    private final Query numbers;
    private final TermRange others;

    /** numbers: null when no number lies in the range. */
    PaddedRange(Query numbers, TermRange others) {
        this.numbers = numbers;
        this.others = others;
    }

    @Override
    public Query rewrite(IndexReader reader) throws IOException {
        boolean anyOther = false;
        for (LeafReaderContext leaf : reader.leaves()) {
            if (leaf.reader().terms(others.getField()) != null) {
                anyOther = true;
                break;
            }
        }
        if (!anyOther) {
            return numbers == null ? new MatchNoDocsQuery("no value in the range") : new ConstantScoreQuery(numbers);
        }
        BooleanQuery.Builder either = new BooleanQuery.Builder();
        if (numbers != null) {
            either.add(numbers, BooleanClause.Occur.SHOULD);
        }
        either.add(others, BooleanClause.Occur.SHOULD);
        return new ConstantScoreQuery(either.build());
    }

    @Override
    public void visit(QueryVisitor visitor) {
        QueryVisitor sub = visitor.getSubVisitor(BooleanClause.Occur.SHOULD, this);
        if (numbers != null) {
            numbers.visit(sub);
        }
        others.visit(sub);
    }

    @Override
    public String toString(String field) {
        return "padded(" + (numbers == null ? "" : numbers.toString(field) + " ") + others.toString(field) + ")";
    }

    @Override
    public boolean equals(Object other) {
        return sameClassAs(other) && Objects.equals(numbers, ((PaddedRange) other).numbers) &&
               others.equals(((PaddedRange) other).others);
    }

    @Override
    public int hashCode() {
        return Objects.hash(classHash(), numbers, others);
    }
}
