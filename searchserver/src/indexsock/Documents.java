package indexsock;

import indexsock.analysis.Analyzers;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

import org.apache.lucene.analysis.TokenStream;
import org.apache.lucene.analysis.tokenattributes.CharTermAttribute;
import org.apache.lucene.document.Document;
import org.apache.lucene.document.Field;
import org.apache.lucene.document.LongPoint;
import org.apache.lucene.document.SortedNumericDocValuesField;
import org.apache.lucene.document.SortedSetDocValuesField;
import org.apache.lucene.document.StoredField;
import org.apache.lucene.document.StringField;
import org.apache.lucene.document.TextField;
import org.apache.lucene.util.BytesRef;

/**
 * Builds the document of an add command: one field clause per value. How a
 * value is indexed follows its field's options:
 *
 * <ul>
 * <li>numeric (a value kind and "N"): a 64-bit point for exact and range
 * matches and a numeric sort value; the text must be a decimal number;</li>
 * <li>padded (a value kind without "N"): one exact term and a sort value;</li>
 * <li>binary ("B"): stored only, not searchable;</li>
 * <li>text: tokens of the field's analyser (or the selection's default when
 * the field names none); whole-value analysers also give a sort value, and
 * a name-or-text value with white space in it also goes to its hidden word
 * field.</li>
 * </ul>
 *
 * Every field is stored unless its options say "U" and is recorded in the
 * hidden field "$present", which presence tests match.
 *
 * Some fields also give hidden fields derived from their values, which let
 * searches that would look at many terms look at one (DerivedQuery):
 *
 * <ul>
 * <li>a Unix path ("A6", or "T6" by default): for an absolute path, the path
 * of each of its directories and of itself, as its elements joined by "/"
 * from the root, in "$under:" and the field's name (a path that begins with
 * given elements is one term);</li>
 * <li>a padded 32-bit number, 64-bit number or date ("V1", "V2", "V3"
 * without "N"): a value that is exactly the padded form of a number that is
 * not negative as a point in "$number:" and the field's name (a range is one
 * look-up), and any other value as a term in "$odd:" and the name.</li>
 * </ul>
 *
 * A document that carries every derived field its values give is marked
 * in "$format" with FORMAT_DERIVED; a segment whose documents are not all
 * marked (written before, or holding a path too long for a term) is searched
 * without the derived fields.
 */
final class Documents {
    static final String PRESENT = "$present";
    static final String FORMAT = "$format";
    static final String FORMAT_DERIVED = "1";
    static final String UNDER_PREFIX = "$under:";
    static final String NUMBER_PREFIX = "$number:";
    static final String ODD_PREFIX = "$odd:";
    /** The longest exact term or sort value, in UTF-8 bytes. */
    static final int MAX_TERM_BYTES = 32766;

    private Documents() {}

    static boolean validName(String name) {
        return !name.isEmpty() && name.charAt(0) != '$';
    }

    static Document build(Command command, FieldOptions options, int defaultAnalyzer) throws ProtocolException {
        if (command.clauses.isEmpty()) {
            throw ProtocolException.malformed("add without fields");
        }
        Document document = new Document();
        boolean derived = true;
        for (Command.Clause clause : command.clauses) {
            if (!clause.name.equals("Fd")) {
                throw ProtocolException.malformed("clause " + clause.name + " in an add");
            }
            for (char c : clause.options.toCharArray()) {
                if (c != 'S' && c != 'I' && c != 'C') {
                    throw ProtocolException.malformed("bad field options " + clause.options);
                }
            }
            String name = clause.value(0);
            if (!validName(name)) {
                throw ProtocolException.malformed("bad field name \"" + name + "\"");
            }
            String value = clause.values.size() > 1 ? clause.value(1) : "";
            derived &= addField(document, name, value, options.get(name), defaultAnalyzer);
        }
        if (derived) {
            document.add(new StringField(FORMAT, FORMAT_DERIVED, Field.Store.NO));
        }
        return document;
    }

    /** Adds one value; false when a derived field it gives could not be made. */
    private static boolean addField(Document document, String name, String value, FieldOptions.Options field,
                                    int defaultAnalyzer) throws ProtocolException {
        document.add(new StringField(PRESENT, name, Field.Store.NO));
        boolean derived = true;
        if (field.binary) {
            if (field.stored) {
                document.add(new StoredField(name, value.getBytes(StandardCharsets.UTF_8)));
            }
            return true;
        }
        if (field.isNumber()) {
            long number = parseNumber(name, value);
            document.add(new LongPoint(name, number));
            document.add(new SortedNumericDocValuesField(name, number));
        } else if (field.isPadded()) {
            byte[] bytes = value.getBytes(StandardCharsets.UTF_8);
            if (bytes.length > MAX_TERM_BYTES) {
                throw ProtocolException.malformed("value of field " + name + " is too long");
            }
            document.add(new StringField(name, value, Field.Store.NO));
            document.add(new SortedSetDocValuesField(name, new BytesRef(bytes)));
            int width = paddedWidth(field);
            if (width != 0) {
                long number = canonicalNumber(value, width);
                if (number >= 0) {
                    document.add(new LongPoint(NUMBER_PREFIX + name, number));
                } else {
                    document.add(new StringField(ODD_PREFIX + name, value, Field.Store.NO));
                }
            }
        } else {
            document.add(new TextField(name, value, Field.Store.NO));
            Analyzers.Kind kind = Analyzers.of(field.analyzer, defaultAnalyzer);
            if (kind.wholeValue()) {
                document.add(new SortedSetDocValuesField(name, sortBytes(value)));
            }
            if (kind == Analyzers.Kind.NAME_OR_TEXT && Analyzers.hasWords(value)) {
                document.add(new TextField(Analyzers.WORDS_PREFIX + name, value, Field.Store.NO));
            }
            if (kind == Analyzers.Kind.UNIX_PATH) {
                derived = addDirectories(document, name, value);
            }
        }
        if (field.stored) {
            document.add(new StoredField(name, value));
        }
        return derived;
    }

    /**
     * The width of the padded form of the field's numbers (the client's
     * padding: 10 for 32-bit numbers, 20 for 64-bit numbers, 14 for dates);
     * 0 for fields that give no "$number:" field.
     */
    static int paddedWidth(FieldOptions.Options field) {
        if (!field.isPadded()) {
            return 0;
        }
        switch (field.kind) {
            case 1:
                return 10;
            case 2:
                return 20;
            case 3:
                return 14;
            default:
                return 0;
        }
    }

    /** The number whose padded form of that width the value is exactly; -1 when there is none. */
    static long canonicalNumber(String value, int width) {
        if (value.length() != width) {
            return -1;
        }
        long number = 0;
        for (int i = 0; i < width; ++i) {
            char c = value.charAt(i);
            if (c < '0' || c > '9') {
                return -1;
            }
            if (number > (Long.MAX_VALUE - (c - '0')) / 10) {
                return -1;
            }
            number = number * 10 + (c - '0');
        }
        return number;
    }

    /**
     * The "$under:" terms of a Unix path: for an absolute one, "/" and its
     * first element, then each further element added behind a "/". Its
     * elements are the terms the path analyser gives the value, so a
     * search's phrase of elements from the root is one of these terms. False
     * when one would be too long for a term.
     */
    private static boolean addDirectories(Document document, String name, String value) throws ProtocolException {
        List<String> elements = pathElements(name, value);
        if (elements.size() < 2 || !elements.get(0).equals("/")) {
            return true;
        }
        StringBuilder path = new StringBuilder();
        for (int i = 1; i < elements.size(); ++i) {
            path.append('/').append(elements.get(i));
            String term = path.toString();
            if (term.getBytes(StandardCharsets.UTF_8).length > MAX_TERM_BYTES) {
                return false;
            }
            document.add(new StringField(UNDER_PREFIX + name, term, Field.Store.NO));
        }
        return true;
    }

    /** The terms of a Unix path value, as the path analyser gives them. */
    static List<String> pathElements(String name, String value) throws ProtocolException {
        List<String> elements = new ArrayList<>();
        try (TokenStream stream = Analyzers.get(Analyzers.Kind.UNIX_PATH).tokenStream(name, value)) {
            CharTermAttribute term = stream.addAttribute(CharTermAttribute.class);
            stream.reset();
            while (stream.incrementToken()) {
                elements.add(term.toString());
            }
            stream.end();
        } catch (IOException e) {
            throw ProtocolException.failed("cannot analyse the value of " + name + ": " + e.getMessage());
        }
        return elements;
    }

    static long parseNumber(String name, String value) throws ProtocolException {
        try {
            return Long.parseLong(value.trim());
        } catch (NumberFormatException e) {
            throw ProtocolException.malformed("value of numeric field " + name + " is not a number");
        }
    }

    private static BytesRef sortBytes(String value) {
        byte[] bytes = value.getBytes(StandardCharsets.UTF_8);
        if (bytes.length <= MAX_TERM_BYTES) {
            return new BytesRef(bytes);
        }
        int end = MAX_TERM_BYTES;
        while (end > 0 && (bytes[end] & 0xC0) == 0x80) {
            --end;
        }
        return new BytesRef(Arrays.copyOf(bytes, end));
    }
}
