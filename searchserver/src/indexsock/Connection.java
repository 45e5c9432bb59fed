package indexsock;

import indexsock.analysis.Analyzers;
import indexsock.analysis.FieldAnalyzer;

import java.io.BufferedOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.nio.ByteBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;

import org.apache.lucene.document.Document;
import org.apache.lucene.search.Query;
import org.apache.lucene.search.Sort;

/**
 * One client connection, served on a thread of its own: it cuts the byte
 * stream into commands (a command ends at a ";" outside quoted text), runs
 * them in order and answers each with one reply carrying its sequence number;
 * a search is followed by one "SM" reply per hit of the page.
 *
 * Until the connection has presented the server's token ("TK" as its first
 * command, within TOKEN_DEADLINE_MS and MAX_UNTRUSTED_BYTES) it is untrusted:
 * before that it may ask once for the server's proof of the token ("TK" with
 * a "Challenge" field, see AccessToken), any other command is refused and the
 * connection closed, and it holds no more than those bytes. A command whose quoted text is still
 * open when its sender has ended it with ";" and then sent nothing for
 * OPEN_QUOTE_GRACE_MS is refused, and the connection closed, since no later
 * command could be told apart.
 *
 * The connection keeps its field options, its own selection of indexes and
 * the results of its last search. Searches, adds, deletes, commits and merges
 * work on that selection only: a connection that has selected nothing is
 * refused them, so that no other connection's selection can ever decide
 * where its writes go. Everything here belongs to the connection's thread.
 */
final class Connection implements Runnable {
    static final int MAX_COMMAND_BYTES = 64 << 20;
    static final String TOKEN_CODE = "TK";
    static final String TOKEN_FIELD = "Token";
    static final String CHALLENGE_FIELD = "Challenge";
    static final String PROOF_FIELD = "Proof";
    static final int TOKEN_DEADLINE_MS = 10000;
    static final int OPEN_QUOTE_GRACE_MS = 1000;
    /** The longest token command, with room for its envelope. */
    static final int MAX_UNTRUSTED_BYTES = AccessToken.MAX_BYTES + 128;
    private static final int READ_CHUNK = 64 << 10;
    /**
     * How long a connection that answered everything it was sent watches its
     * socket before it sleeps in the read. A client's next command often
     * follows its reply within tens of microseconds (a search after a
     * search, a page after a page); on a virtual machine, waking the thread
     * that sleeps means waking its idle processor, which cost as much again
     * as the command itself. With one processor the client could not run
     * meanwhile, so there is no watch.
     */
    static final long WATCH_NANOS = Runtime.getRuntime().availableProcessors() > 1 ? 50_000 : 0;

    private final Socket socket;
    private final SocketServer server;
    private final IndexRegistry registry;
    private final int uid;
    private FieldOptions fieldOptions = new FieldOptions();
    private Selection selection;
    private SearchSession session;
    private ReplyWriter replies;
    private boolean closing;
    private boolean trusted;
    private boolean challenged;
    private long tokenDeadline;

    /** uid: the user of the connecting process, -1 when unknown. */
    Connection(Socket socket, SocketServer server, IndexRegistry registry, int uid) {
        this.socket = socket;
        this.server = server;
        this.registry = registry;
        this.uid = uid;
    }

    int uid() {
        return uid;
    }

    Object remote() {
        return socket.getRemoteSocketAddress();
    }

    @Override
    public void run() {
        ServerTrace.normal("Connection from " + socket.getRemoteSocketAddress());
        FieldAnalyzer.choose(this::kindOf);
        tokenDeadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(TOKEN_DEADLINE_MS);
        try (Socket own = socket) {
            own.setTcpNoDelay(true);
            InputStream in = own.getInputStream();
            replies = new ReplyWriter(new BufferedOutputStream(own.getOutputStream(), READ_CHUNK));
            serve(in);
        } catch (IOException e) {
            ServerTrace.normal("Connection failed: " + e.getMessage());
        } finally {
            endSession();
            releaseSelection();
            FieldAnalyzer.choose(null);
            server.connectionEnded(this);
            ServerTrace.normal("Connection closed");
        }
    }

    private void serve(InputStream in) throws IOException {
        byte[] buffer = new byte[MAX_UNTRUSTED_BYTES];
        int filled = 0;
        int scanned = 0;
        int start = 0;
        boolean quoted = false;
        boolean escaped = false;
        while (!closing) {
            if (!trusted && filled >= MAX_UNTRUSTED_BYTES) {
                ServerTrace.normal("No token in the first " + MAX_UNTRUSTED_BYTES + " bytes: closing");
                return;
            }
            if (trusted && buffer.length < READ_CHUNK) {
                buffer = Arrays.copyOf(buffer, READ_CHUNK);
            }
            if (filled == buffer.length) {
                if (buffer.length >= MAX_COMMAND_BYTES) {
                    ServerTrace.normal("Command longer than " + MAX_COMMAND_BYTES + " bytes: closing");
                    return;
                }
                buffer = Arrays.copyOf(buffer, Math.min(buffer.length * 2, MAX_COMMAND_BYTES));
            }
            boolean openQuote = quoted && filled > start && buffer[filled - 1] == ';';
            int timeout = openQuote ? OPEN_QUOTE_GRACE_MS : 0;
            if (!trusted) {
                long left = TimeUnit.NANOSECONDS.toMillis(tokenDeadline - System.nanoTime());
                if (left <= 0) {
                    ServerTrace.normal("No token within " + TOKEN_DEADLINE_MS + " ms: closing");
                    return;
                }
                timeout = openQuote ? (int) Math.min(left, timeout) : (int) Math.min(left, Integer.MAX_VALUE);
            }
            socket.setSoTimeout(timeout);
            if (trusted && WATCH_NANOS > 0 && filled == start) {
                long until = System.nanoTime() + WATCH_NANOS;
                while (in.available() == 0 && System.nanoTime() < until) {
                    Thread.onSpinWait();
                }
            }
            int got;
            try {
                got = in.read(buffer, filled, (trusted ? buffer.length : MAX_UNTRUSTED_BYTES) - filled);
            } catch (SocketTimeoutException e) {
                if (openQuote) {
                    refuseOpenQuote(buffer, start, filled);
                    replies.flush();
                }
                continue;
            }
            if (got < 0) {
                return;
            }
            filled += got;
            for (; scanned < filled && !closing; ++scanned) {
                byte b = buffer[scanned];
                if (quoted) {
                    if (escaped) {
                        escaped = false;
                    } else if (b == '\\') {
                        escaped = true;
                    } else if (b == '"') {
                        quoted = false;
                    }
                } else if (b == '"') {
                    quoted = true;
                } else if (b == ';') {
                    handle(buffer, start, scanned + 1);
                    start = scanned + 1;
                }
            }
            replies.flush();
            if (start != 0) {
                System.arraycopy(buffer, start, buffer, 0, filled - start);
                filled -= start;
                scanned -= start;
                start = 0;
            }
        }
    }

    /** The bytes as text; null when they are not UTF-8. */
    private static String decode(byte[] buffer, int from, int to) {
        try {
            return StandardCharsets.UTF_8.newDecoder()
                .onMalformedInput(CodingErrorAction.REPORT)
                .onUnmappableCharacter(CodingErrorAction.REPORT)
                .decode(ByteBuffer.wrap(buffer, from, to - from))
                .toString();
        } catch (CharacterCodingException e) {
            return null;
        }
    }

    private void handle(byte[] buffer, int from, int to) throws IOException {
        String text = decode(buffer, from, to);
        boolean badText = text == null;
        if (badText) {
            text = new String(buffer, from, to - from, StandardCharsets.UTF_8);
        }
        Command command;
        try {
            command = CommandParser.parse(text);
        } catch (CommandParser.EnvelopeException e) {
            ServerTrace.normal("Unreadable command (" + e.getMessage() + "): closing");
            closing = true;
            return;
        } catch (CommandParser.MalformedException e) {
            if (!trusted) {
                refuseUntrusted(e.code, Long.toUnsignedString(e.sequence));
                return;
            }
            ServerTrace.normal("Malformed command " + e.code + " " + Long.toUnsignedString(e.sequence) + ": " +
                               e.getMessage());
            replies.status(e.code, Long.toUnsignedString(e.sequence), ProtocolException.MALFORMED, e.getMessage());
            return;
        }
        if (!trusted) {
            authenticate(command, badText);
            return;
        }
        // The values of a command are never traced: they may hold paths and texts of users.
        ServerTrace.verbose("Command " + command.code + " " + command.sequenceText() + " (" + (to - from) + " bytes)");
        try {
            if (badText) {
                throw ProtocolException.malformed("command is not UTF-8");
            }
            execute(command);
        } catch (ProtocolException e) {
            ServerTrace.normal("Refused " + command.code + " " + command.sequenceText() + ": " + e.getMessage());
            replies.status(command.code, command.sequenceText(), e.status(), e.getMessage());
        } catch (IOException | RuntimeException e) {
            ServerTrace.normal("Failed " + command.code + " " + command.sequenceText() + ": " + e);
            replies.status(command.code, command.sequenceText(), ProtocolException.FAILED, String.valueOf(e));
        }
    }

    /** Takes the token, answers the one challenge before it, or refuses the connection. */
    private void authenticate(Command command, boolean badText) {
        boolean presented = !badText && command.code.equals(TOKEN_CODE) && !command.queued &&
                            command.clauses.size() == 1;
        Command.Clause clause = presented ? command.clauses.get(0) : null;
        presented = presented && clause.name.equals("Fd") && clause.options.isEmpty() && clause.values.size() == 2;
        if (presented && !challenged && clause.value(0).equals(CHALLENGE_FIELD) && validChallenge(clause.value(1))) {
            challenged = true;
            ServerTrace.normal("Proof of the token given to " + socket.getRemoteSocketAddress());
            replies.begin(TOKEN_CODE, command.sequenceText())
                .clause("St", "T")
                .clause("Fd", PROOF_FIELD, server.tokenProof(clause.value(1)))
                .end();
            return;
        }
        presented = presented && clause.value(0).equals(TOKEN_FIELD) && server.tokenMatches(clause.value(1));
        if (!presented) {
            refuseUntrusted(command.code, command.sequenceText());
            return;
        }
        if (!server.connectionTrusted(this)) {
            // Its place was given to a newer connection while the token came.
            closing = true;
            return;
        }
        trusted = true;
        ServerTrace.normal("Token accepted from " + socket.getRemoteSocketAddress());
        replies.status(TOKEN_CODE, command.sequenceText(), "T");
    }

    /** A challenge is 32 to 128 lower-case hexadecimal digits. */
    static boolean validChallenge(String challenge) {
        if (challenge.length() < 32 || challenge.length() > 128) {
            return false;
        }
        for (int i = 0; i < challenge.length(); ++i) {
            char c = challenge.charAt(i);
            if (!(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'f')) {
                return false;
            }
        }
        return true;
    }

    /** Answers a command of a connection without the token, and ends the connection. */
    private void refuseUntrusted(String code, String sequence) {
        ServerTrace.normal("Refused " + socket.getRemoteSocketAddress() + ": no valid token, closing");
        replies.status(code, sequence, ProtocolException.REFUSED, "token required");
        closing = true;
    }

    /**
     * Answers the command in buffer[from, to) whose quoted text was never
     * closed (its sender ended it with ";" and went quiet), and ends the
     * connection: nothing after it could be read as a command.
     */
    private void refuseOpenQuote(byte[] buffer, int from, int to) {
        closing = true;
        String text = decode(buffer, from, to);
        if (text == null) {
            text = new String(buffer, from, to - from, StandardCharsets.UTF_8);
        }
        String code;
        String sequence;
        String message = "quoted text is not closed";
        try {
            Command command = CommandParser.parse(text);
            code = command.code;
            sequence = command.sequenceText();
        } catch (CommandParser.EnvelopeException e) {
            ServerTrace.normal("Unreadable command (" + e.getMessage() + "): closing");
            return;
        } catch (CommandParser.MalformedException e) {
            code = e.code;
            sequence = Long.toUnsignedString(e.sequence);
            message = e.getMessage();
        }
        if (!trusted) {
            refuseUntrusted(code, sequence);
            return;
        }
        ServerTrace.normal("Malformed command " + code + " " + sequence + ": " + message + ", closing");
        replies.status(code, sequence, ProtocolException.MALFORMED, message);
    }

    private void execute(Command command) throws ProtocolException, IOException {
        if (command.queued && !command.code.equals("IA") && !command.code.equals("IDQ")) {
            throw ProtocolException.malformed("only adds and deletes come queued");
        }
        String seq = command.sequenceText();
        switch (command.code) {
            case "FO":
                setFieldOptions(command, "");
                replies.status("FO", seq, "T");
                break;
            case "IO":
                select(command);
                replies.status("IO", seq, "T");
                break;
            case "IC":
                noClauses(command);
                endSession();
                releaseSelection();
                replies.status("IC", seq, "T");
                break;
            case "CM":
                noClauses(command);
                current().commit();
                replies.status("CM", seq, "T");
                break;
            case "IZ":
                noClauses(command);
                for (IndexHandle handle : current().writables()) {
                    handle.optimise();
                }
                replies.status("IZ", seq, "T");
                break;
            case "IA": {
                Document document = Documents.build(command, fieldOptions, defaultAnalyzer());
                current().firstWritable().add(document);
                replies.status("IA", seq, "T");
                break;
            }
            case "IDQ": {
                boolean hasQuery = false;
                for (Command.Clause clause : command.clauses) {
                    hasQuery |= !clause.name.equals("Re");
                }
                if (!hasQuery) {
                    throw ProtocolException.malformed("delete without a query");
                }
                // A look-up command deletes what it finds: its return clause is read and ignored.
                Queries.returns(command.clauses);
                Query query = new Queries(fieldOptions, defaultAnalyzer()).query(command.clauses, "Re");
                List<IndexHandle> writables = current().writables();
                if (writables.isEmpty()) {
                    throw ProtocolException.failed("no index of the selection is open for writing");
                }
                for (IndexHandle handle : writables) {
                    handle.delete(query);
                }
                replies.status("IDQ", seq, "T");
                break;
            }
            case "IS":
                search(command);
                break;
            case "SR":
                noClauses(command);
                nextPage(command);
                break;
            case "NP":
                noClauses(command);
                replies.status("NP", seq, "T");
                break;
            case "TL":
                traceLevel(command);
                replies.status("TL", seq, "T");
                break;
            case "Close":
                noClauses(command);
                endSession();
                releaseSelection();
                replies.status("Close", seq, "T");
                closing = true;
                break;
            case "Quit":
                noClauses(command);
                replies.status("Quit", seq, "T");
                replies.flush();
                closing = true;
                server.shutdown("Quit command");
                break;
            case TOKEN_CODE:
                throw ProtocolException.malformed("token already given");
            default:
                throw ProtocolException.malformed("unknown command " + command.code);
        }
    }

    private static void noClauses(Command command) throws ProtocolException {
        if (!command.clauses.isEmpty()) {
            throw ProtocolException.malformed("command " + command.code + " takes no clauses");
        }
    }

    private void setFieldOptions(Command command, String allowed) throws ProtocolException {
        fieldOptions = parseFieldOptions(command, allowed);
    }

    /** Field options from the default and field clauses; other clauses must be in allowed. */
    private static FieldOptions parseFieldOptions(Command command, String allowed) throws ProtocolException {
        FieldOptions fresh = new FieldOptions();
        for (Command.Clause clause : command.clauses) {
            if (clause.name.equals("De")) {
                fresh.setDefault(clause.value(0));
            } else if (clause.name.equals("Fd")) {
                if (!clause.options.isEmpty()) {
                    throw ProtocolException.malformed("options in a field options clause");
                }
                if (!Documents.validName(clause.value(0))) {
                    throw ProtocolException.malformed("bad field name \"" + clause.value(0) + "\"");
                }
                fresh.set(clause.value(0), clause.values.size() > 1 ? clause.value(1) : "");
            } else if (!allowed.contains(clause.name)) {
                throw ProtocolException.malformed("clause " + clause.name + " in field options");
            }
        }
        return fresh;
    }

    private void select(Command command) throws ProtocolException, IOException {
        boolean carriesOptions = false;
        List<Command.Clause> indexes = new ArrayList<>();
        for (Command.Clause clause : command.clauses) {
            if (clause.name.equals("In")) {
                indexes.add(clause);
            } else if (clause.name.equals("De") || clause.name.equals("Fd")) {
                carriesOptions = true;
            } else {
                throw ProtocolException.malformed("clause " + clause.name + " in an open");
            }
        }
        if (indexes.isEmpty()) {
            throw ProtocolException.malformed("open without an index");
        }
        FieldOptions carried = carriesOptions ? parseFieldOptions(command, "In") : null;
        List<Selection.Entry> entries = new ArrayList<>();
        try {
            openEach(indexes, entries);
        } catch (ProtocolException | RuntimeException e) {
            // The writers the open already took go back.
            new Selection(entries).releaseWriters();
            throw e;
        }
        if (carried != null) {
            fieldOptions = carried;
        }
        endSession();
        releaseSelection();
        selection = new Selection(entries);
    }

    /** Opens the indexes of an open's clauses, adding each to entries as it opens. */
    private void openEach(List<Command.Clause> indexes, List<Selection.Entry> entries) throws ProtocolException {
        for (Command.Clause clause : indexes) {
            boolean write = false;
            boolean create = false;
            int analyzer = 0;
            String options = clause.options;
            for (int i = 0; i < options.length(); ++i) {
                char c = options.charAt(i);
                switch (c) {
                    case 'R':
                    case 'S':
                    case 'U':
                    case 'B':
                        break;
                    case 'W':
                        write = true;
                        break;
                    case 'C':
                        write = true;
                        create = true;
                        break;
                    case 'T': {
                        int start = i + 1;
                        while (i + 1 < options.length() && Character.isDigit(options.charAt(i + 1))) {
                            ++i;
                        }
                        String digits = options.substring(start, i + 1);
                        analyzer = digits.length() == 1 ? digits.charAt(0) - '0' : -1;
                        if (analyzer < 1 || analyzer > 8) {
                            throw ProtocolException.malformed("bad analyser in index options " + options);
                        }
                        break;
                    }
                    default:
                        throw ProtocolException.malformed("bad index options " + options);
                }
            }
            entries.add(new Selection.Entry(registry.open(clause.value(0), write, create), write, analyzer));
        }
    }

    private Selection current() throws ProtocolException {
        if (selection == null) {
            throw ProtocolException.failed("no index selected");
        }
        return selection;
    }

    /** The analyser of fields that name none: the selection's default, else none. */
    private int defaultAnalyzer() {
        return selection == null ? 0 : selection.defaultAnalyzer();
    }

    /** How a field's text is analysed, for the writer's analyser. */
    private Analyzers.Kind kindOf(String field) {
        return Analyzers.of(fieldOptions.get(field).analyzer, defaultAnalyzer());
    }

    private void search(Command command) throws ProtocolException, IOException {
        Queries queries = new Queries(fieldOptions, defaultAnalyzer());
        Query query = queries.query(command.clauses, "So Re");
        Sort sort = queries.sort(command.clauses);
        Queries.Return returns = Queries.returns(command.clauses);
        Selection target = current();
        endSession();
        session = new SearchSession(target, query, sort, returns);
        List<StoredRow> page = session.nextPage();
        String seq = command.sequenceText();
        replies.status("IS", seq, "T" + session.hits());
        writeMatches(seq, page);
    }

    private void nextPage(Command command) throws ProtocolException, IOException {
        if (session == null || session.exhausted()) {
            throw ProtocolException.failed("no search results left");
        }
        List<StoredRow> page = session.nextPage();
        String seq = command.sequenceText();
        replies.status("SR", seq, "T" + session.hits());
        writeMatches(seq, page);
    }

    private void writeMatches(String seq, List<StoredRow> page) throws IOException {
        for (StoredRow row : page) {
            replies.begin("SM", seq);
            for (int i = 0; i < row.names.length; ++i) {
                replies.field(row.names[i], row.values[i]);
            }
            replies.end();
            if (replies.pendingLength() > READ_CHUNK) {
                replies.flush();
            }
        }
    }

    private void traceLevel(Command command) throws ProtocolException {
        if (command.clauses.size() != 1) {
            throw ProtocolException.malformed("trace level takes one field clause");
        }
        Command.Clause clause = command.clauses.get(0);
        if (!clause.name.equals("Fd") || !clause.value(0).equals("TraceLevel") || clause.values.size() != 2) {
            throw ProtocolException.malformed("trace level takes the field TraceLevel");
        }
        int number;
        try {
            number = Integer.parseInt(clause.value(1).trim());
        } catch (NumberFormatException e) {
            throw ProtocolException.malformed("trace level is not a number");
        }
        ServerTrace.setLevel(ServerTrace.levelOfNumber(number));
        ServerTrace.normal("Trace level " + number);
    }

    private void endSession() {
        if (session != null) {
            session.close();
            session = null;
        }
    }

    /** Ends the connection's own selection, committing what it wrote. */
    private void releaseSelection() {
        if (selection == null) {
            return;
        }
        try {
            selection.commit();
        } catch (IOException | RuntimeException e) {
            ServerTrace.normal("Commit on close failed: " + e);
        }
        selection.releaseWriters();
        selection = null;
    }

    /** Ends the connection from outside (server stopping). */
    void abort() {
        try {
            socket.close();
        } catch (IOException e) {
            // Closing is all that is left to do.
        }
    }
}
