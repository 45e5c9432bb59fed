package indexsock;

import indexsock.analysis.Analyzers;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;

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
 */
final class Documents {
    static final String PRESENT = "$present";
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
            addField(document, name, value, options.get(name), defaultAnalyzer);
        }
        return document;
    }

    private static void addField(Document document, String name, String value, FieldOptions.Options field,
                                 int defaultAnalyzer) throws ProtocolException {
        document.add(new StringField(PRESENT, name, Field.Store.NO));
        if (field.binary) {
            if (field.stored) {
                document.add(new StoredField(name, value.getBytes(StandardCharsets.UTF_8)));
            }
            return;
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
        } else {
            document.add(new TextField(name, value, Field.Store.NO));
            Analyzers.Kind kind = Analyzers.of(field.analyzer, defaultAnalyzer);
            if (kind.wholeValue()) {
                document.add(new SortedSetDocValuesField(name, sortBytes(value)));
            }
            if (kind == Analyzers.Kind.NAME_OR_TEXT && Analyzers.hasWords(value)) {
                document.add(new TextField(Analyzers.WORDS_PREFIX + name, value, Field.Store.NO));
            }
        }
        if (field.stored) {
            document.add(new StoredField(name, value));
        }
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
