#include "server/http/HttpServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Log.h"
#include "server/http/ClientConnections.h"
#include "server/http/Framing.h"
#include "server/http/Router.h"
#include "server/http/Slab.h"
#include "server/threads/EndOfRound.h"
#include "server/threads/QuietThread.h"
#include "server/threads/WorkerPool.h"

namespace zel::server {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Each read goes into its I/O thread's buffer of this size; a connection keeps only the bytes of
// a request not yet whole, so an idle one holds no buffer at all.
constexpr std::size_t kReadChunk = 16384;
// When this many fewer connections are open than at the peak since the last trim, the heap's
// free pages go back to the system (the burst that took them has ended).
constexpr std::size_t kTrimAfterClosed = 512;
// A refused connection is read (and what it sends dropped) this long after the answer, so that
// closing it does not reset the answer away before the client has read it.
constexpr Millis kLingerTime{2000};

Reply jsonError(int status, const char* error) {
    return Reply{status, "application/json",
                 std::string(R"({"ok":false,"error":")") + error + "\"}"};
}

using RequestParser = http::request_parser<http::string_body>;

// Whether the parsed header frames its body in the one accepted way (framingAccepted).
bool framingOf(const RequestParser::value_type& header) {
    const auto codings = header.equal_range(http::field::transfer_encoding);
    if (codings.first == codings.second) {
        return true;  // the common case: nothing to collect
    }
    std::vector<std::string_view> values;
    for (auto it = codings.first; it != codings.second; ++it) {
        values.emplace_back(it->value().data(), it->value().size());
    }
    return framingAccepted(header.version(), values, header.count(http::field::content_length));
}

// The fields of a header, in the order sent.
std::vector<Header> fieldsOf(const RequestParser::value_type& header) {
    std::vector<Header> fields;
    for (const auto& field : header) {
        fields.push_back(Header{std::string(field.name_string()), std::string(field.value())});
    }
    return fields;
}

// Whether every field of `message` past those of `header` (its trailer) is accepted there.
bool trailerOf(const RequestParser::value_type& message, const std::vector<Header>& header) {
    if (static_cast<std::size_t>(std::distance(message.begin(), message.end())) == header.size()) {
        return true;
    }
    for (const auto& field : message) {
        const auto name = field.name_string();
        if (trailerFieldAccepted(std::string_view(name.data(), name.size()))) {
            continue;
        }
        const auto inHeader = std::count_if(header.begin(), header.end(), [&](const Header& h) {
            return boost::beast::iequals(h.name, name);
        });
        if (static_cast<std::size_t>(inHeader) < message.count(name)) {
            return false;
        }
    }
    return true;
}

class Connection;
using ConnectionList =
    std::list<std::shared_ptr<Connection>, SlabAllocator<std::shared_ptr<Connection>>>;

// One I/O thread: its event loop, the connections it serves and the sweep that ends those
// past their deadline.
struct IoThread {
    explicit IoThread(Millis every) : sweep(context), sweepEvery(every) {}
    // What each open connection holds (the connection, its entry in `connections`, its pending
    // wait), apart from the heap: given back to the system when the connections close. Before
    // the event loop, which may free a wait when it is destroyed.
    Slab connectionSlab;
    Slab listSlab;
    Slab waitSlab;
    // Run by this one thread, and every socket of it is registered, read, written and closed here
    // only (the acceptor hands over bare descriptors): its event loop takes no lock per
    // descriptor operation.
    asio::io_context context{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
    asio::steady_timer sweep;
    Millis sweepEvery;
    ConnectionList connections{SlabAllocator<std::shared_ptr<Connection>>(listSlab)};
    std::time_t dateSecond = 0;
    std::string date;                                           // "Date: ...\r\n" of dateSecond
    std::vector<char> scratch = std::vector<char>(kReadChunk);  // what each read takes in

    // Answers made on other threads (the database's), for connections of this thread. One post
    // takes every answer that came in while it waited: a busy database thread wakes this one
    // once for many answers instead of once for each.
    void deliver(std::shared_ptr<Connection> connection, Reply reply);
    void deliverAll();
    std::mutex answersMutex;
    std::vector<std::pair<std::shared_ptr<Connection>, Reply>> answers;
    std::vector<std::pair<std::shared_ptr<Connection>, Reply>> delivering;

    const std::string& dateLine() {
        const std::time_t now = std::time(nullptr);
        if (now != dateSecond) {
            dateSecond = now;
            std::tm tm{};
            gmtime_r(&now, &tm);
            char text[64];
            const std::size_t n =
                std::strftime(text, sizeof(text), "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
            date.assign(text, n);
        }
        return date;
    }
};

// The CPUs this process may run on: its affinity mask (taskset, a cpuset), not every CPU online.
std::size_t allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<std::size_t>(CPU_COUNT(&set));
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

// Each connection holds a descriptor: the soft limit goes up to what the bound on connections
// needs (within the hard limit), and the bound comes down when the limit cannot.
void fitOpenFileLimit(std::size_t& maxConnections) {
    constexpr rlim_t kSpare = 256;  // the database, the log, the listening socket
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    const rlim_t wanted = static_cast<rlim_t>(maxConnections) + kSpare;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < wanted) {
        const auto fits = static_cast<std::size_t>(
            limit.rlim_cur > 2 * kSpare ? limit.rlim_cur - kSpare : limit.rlim_cur / 2);
        logf("open files limited to %llu: at most %zu connections",
             static_cast<unsigned long long>(limit.rlim_cur), fits);
        maxConnections = fits;
    }
}

// The text of a peer's address, an IPv4 one as such whichever socket family it came in on: the
// per-client bounds count it once.
std::string peerText(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text,
                    sizeof text);
    } else if (peer.ss_family == AF_INET6) {
        const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&address)) {
            ::inet_ntop(AF_INET, address.s6_addr + 12, text, sizeof text);
        } else {
            ::inet_ntop(AF_INET6, &address, text, sizeof text);
        }
    }
    return text;
}

// An accepted connection on its way to the thread that serves it: closed if it never gets there.
struct Descriptor {
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int fd;
};

// One listening socket of the engine, on the first I/O thread: the public one or the admin one.
struct Listening {
    Listening(asio::io_context& context, Listener which) : acceptor(context), listener(which) {}
    tcp::acceptor acceptor;
    tcp protocol = tcp::v4();  // of the listening address
    Listener listener;
    std::optional<asio::steady_timer> retry;
};

struct Engine {
    Engine(ServerCore& core, const ServerConfig& cfg)
        : router(core),
          store(core.store()),
          counters(core.counters()),
          config(cfg),
          listening(acceptContext(), Listener::Public),
          admin(acceptContext(), Listener::Admin) {}

    Router router;
    Store& store;
    Metrics& counters;
    ServerConfig config;
    std::vector<std::unique_ptr<IoThread>> io;
    std::unique_ptr<WorkerPool> workers;
    Listening listening;  // the tokens' and the login servers'
    Listening admin;      // /metrics and /healthz
    std::size_t nextIo = 0;
    std::atomic<std::size_t> open{0};
    std::size_t openPeak = 0;  // since the last trim; on the first I/O thread only
    std::unique_ptr<ClientConnections> perClient;  // made by bind, as the limit of all is known
    std::atomic<bool> stopping{false};
    std::atomic<bool> serving{false};
    // Requests handed to the store's writer thread and not yet back (bounded by request_queue).
    std::atomic<std::size_t> onWriter{0};
    std::mutex onWriterMutex;
    std::condition_variable onWriterDone;
    bool draining = false;  // on the first I/O thread only
    std::optional<asio::steady_timer> drainTimer;
    Clock::time_point drainDeadline;

    asio::io_context& acceptContext() {
        if (io.empty()) {
            std::size_t threads = config.ioThreads;
            if (threads == 0) {
                const std::size_t cpus = allowedCpus();
                threads = defaultIoThreads(cpus);
                logf("%zu I/O threads for %zu CPUs", threads, cpus);
            }
            const auto shortest = std::min(config.headerTimeoutMs, config.idleTimeoutMs);
            const Millis sweepEvery{std::clamp<std::int64_t>(shortest / 8, 5, 1000)};
            for (std::size_t i = 0; i < threads; ++i) {
                io.push_back(std::make_unique<IoThread>(sweepEvery));
            }
        }
        return io.front()->context;
    }

    Result<int> bind(Listening& on, const std::string& host, int port);
    void accept(Listening& on);
    void acceptReady(Listening& on);
    void retryAccept(Listening& on);
    void onAccepted(IoThread& thread, Descriptor descriptor, std::string client,
                    const Listening& on);
    void beginDrain();
    void checkDrained();
    void sweep(IoThread& thread);
    void trimAfterBurst();

    void writerFinished() {
        std::lock_guard lock(onWriterMutex);
        if (onWriter.fetch_sub(1) == 1) {
            onWriterDone.notify_all();
        }
    }
    void waitForWriter() {
        std::unique_lock lock(onWriterMutex);
        onWriterDone.wait(lock, [&] { return onWriter.load() == 0; });
    }
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Engine& server, IoThread& io, Socket socket)
        : server_(server), io_(io), socket_(std::move(socket)) {}

    // An answer made on another thread, delivered on this connection's own.
    bool closed() const { return closed_; }
    void answer(const Reply& reply) { respond(reply); }

    // Serves the connection of the peer `client`; `refuse` answers 503 at once (too many
    // connections open, or open from that client); `perClient`: counted in the client's;
    // `listener`: the one it came in on, which decides the endpoints it may reach.
    void start(bool refuse, std::string client, bool perClient, Listener listener) {
        io_.connections.push_front(shared_from_this());
        slot_ = io_.connections.begin();
        counted_ = !refuse;
        perClient_ = perClient;
        listener_ = listener;
        client_ = std::move(client);
        boost::system::error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        if (refuse) {
            this->refuse(jsonError(503, "too many connections"));
            return;
        }
        phase_ = Phase::Header;  // a new connection must send its header within the deadline
        deadline_ = Clock::now() + Millis(server_.config.headerTimeoutMs);
        read();
    }

    // Past the deadline of its phase (the sweep checks).
    bool expired(Clock::time_point now) const { return now >= deadline_; }
    void expire() {
        const bool reading = phase_ == Phase::Header || phase_ == Phase::Body;
        if (reading && (parser_ || buffer_.size() > 0)) {
            refuse(jsonError(408, "request header timeout"));
        } else {
            close();
        }
    }

    // The server is stopping: an idle connection closes now, one with a request in flight
    // after its answer.
    void drain() {
        if (phase_ == Phase::Idle || (phase_ == Phase::Header && !parser_ && buffer_.size() == 0)) {
            close();
        }
    }

    void close() {
        if (closed_) {
            return;
        }
        closed_ = true;
        boost::system::error_code ec;
        socket_.close(ec);
        if (counted_) {
            server_.open.fetch_sub(1, std::memory_order_relaxed);
        }
        if (perClient_) {
            server_.perClient->close(client_);
        }
        auto self = shared_from_this();  // the list held one reference
        io_.connections.erase(slot_);
    }

private:
    enum class Phase { Idle, Header, Body, Busy, Writing, Lingering };

    // At most one wait for input is outstanding. The wait holds no buffer: the bytes are read when
    // they are there, into the I/O thread's buffer, and only what a request has not used is kept.
    void read() {
        if (reading_) {
            return;
        }
        reading_ = true;
        socket_.async_wait(Socket::wait_read, WaitHandler{shared_from_this()});
    }

    // The pending wait of a connection, allocated from its I/O thread's slab.
    struct WaitHandler {
        std::shared_ptr<Connection> self;
        using allocator_type = SlabAllocator<void>;
        allocator_type get_allocator() const noexcept { return allocator_type(self->io_.waitSlab); }
        void operator()(const boost::system::error_code& ec) { self->onReadable(ec); }
    };

    void onReadable(boost::system::error_code ec) {
        reading_ = false;
        if (closed_) {
            return;
        }
        std::size_t n = 0;
        if (!ec) {
            auto& scratch = io_.scratch;
            n = socket_.read_some(asio::buffer(scratch), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                read();
                return;
            }
            if (!ec) {
                buffer_.commit(
                    asio::buffer_copy(buffer_.prepare(n), asio::buffer(scratch.data(), n)));
            }
        }
        if (ec) {
            close();
            return;
        }
        if (phase_ == Phase::Lingering) {
            buffer_.consume(buffer_.size());
            read();
            return;
        }
        if (phase_ == Phase::Writing) {
            // A refusal is on its way (the deadline passed under this read): what came is
            // dropped, and the linger after the answer reads on.
            buffer_.consume(buffer_.size());
            return;
        }
        if (phase_ == Phase::Idle) {
            phase_ = Phase::Header;
            deadline_ = Clock::now() + Millis(server_.config.headerTimeoutMs);
        }
        process();
    }

    // Parses what the buffer holds: answers a complete request, refuses a bad one, or reads on.
    void process() {
        const auto& cfg = server_.config;
        if (!parser_) {
            parser_ = std::make_unique<RequestParser>();
            parser_->header_limit(static_cast<std::uint32_t>(cfg.headerMaxBytes));
            parser_->body_limit(cfg.bodyMaxBytes);
            parser_->eager(true);
            parser_->on_chunk_header(lastChunk_);
            header_.reset();
            scanned_ = 0;
            lines_ = 0;
            startLineDone_ = false;
            headerChecked_ = false;
        }
        boost::beast::error_code ec;
        const std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        // The parser takes the request line as soon as it is whole, the fields only when the
        // header is complete.
        startLineDone_ = startLineDone_ || used > 0;
        scanned_ = scanned_ > used ? scanned_ - used : 0;
        if (ec && ec != http::error::need_more) {
            if (ec == http::error::header_limit) {
                refuse(startLineDone_ ? jsonError(431, "request header too large")
                                      : jsonError(414, "request target too long"));
            } else if (ec == http::error::body_limit) {
                refuse(jsonError(413, "request body too large"));
            } else {
                refuse(jsonError(400, "malformed request"));
            }
            return;
        }
        if (!parser_->is_header_done()) {
            // Count the field lines meanwhile: a header of many short lines is refused early.
            const auto data = buffer_.data();
            const char* bytes = static_cast<const char*>(data.data());
            lines_ +=
                static_cast<std::size_t>(std::count(bytes + scanned_, bytes + data.size(), '\n'));
            scanned_ = data.size();
            if (!startLineDone_ && data.size() > cfg.targetMaxBytes) {
                refuse(jsonError(414, "request target too long"));
                return;
            }
            if (lines_ > cfg.headerMaxLines) {
                refuse(jsonError(431, "request header too large"));
                return;
            }
            read();
            return;
        }
        if (!headerChecked_) {
            headerChecked_ = true;
            const auto& header = parser_->get();
            if (header.target().size() > cfg.targetMaxBytes) {
                refuse(jsonError(414, "request target too long"));
                return;
            }
            const auto fields =
                static_cast<std::size_t>(std::distance(header.begin(), header.end()));
            if (fields > cfg.headerMaxLines) {
                refuse(jsonError(431, "request header too large"));
                return;
            }
            if (!framingOf(header)) {
                refuse(jsonError(400, "bad message framing"));
                return;
            }
            phase_ = Phase::Body;
            if (!parser_->is_done()) {
                const auto expect = header[http::field::expect];
                if (boost::beast::iequals(expect, "100-continue")) {
                    writeInterim();
                    return;
                }
            }
        }
        if (!parser_->is_done()) {
            read();
            return;
        }
        if (header_ && !trailerOf(parser_->get(), *header_)) {
            refuse(jsonError(400, "bad message framing"));
            return;
        }
        dispatch();
    }

    // Called by the parser at each chunk's size line; at the last chunk's, before its trailer,
    // the header is kept apart so that the trailer's fields stay out of the request.
    struct LastChunk {
        Connection* connection;
        void operator()(std::uint64_t size, boost::beast::string_view, boost::beast::error_code&) {
            if (size == 0) {
                connection->header_ =
                    std::make_unique<std::vector<Header>>(fieldsOf(connection->parser_->get()));
            }
        }
    };

    void writeInterim() {
        out_ = "HTTP/1.1 100 Continue\r\n\r\n";
        auto self = shared_from_this();
        asio::async_write(socket_, asio::buffer(out_),
                          [self](const boost::system::error_code& ec, std::size_t) {
                              if (self->closed_) {
                                  return;
                              }
                              if (ec) {
                                  self->close();
                                  return;
                              }
                              self->read();
                          });
    }

    void dispatch() {
        auto message = parser_->release();
        parser_.reset();
        Request request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.headers = header_ ? std::move(*header_) : fieldsOf(message);
        header_.reset();
        request.body = std::move(message.body());
        request.clientAddress = client_;
        request.listener = listener_;
        keepAlive_ = message.keep_alive();
        head_ = message.method() == http::verb::head;
        phase_ = Phase::Busy;
        deadline_ = Clock::time_point::max();

        switch (Router::touches(request)) {
            case Touches::Memory:
                respond(server_.router.handle(request));
                return;
            case Touches::Store:
                switch (server_.store.execution()) {
                    case Store::Execution::Writer:
                        toWriter(std::move(request));
                        return;
                    case Store::Execution::Async:
                        toStore(request);
                        return;
                    case Store::Execution::Workers:
                        break;
                }
                break;
            case Touches::Database:
                break;
        }
        auto self = shared_from_this();
        const bool queued = server_.workers->tryPost([self, request = std::move(request)] {
            Reply reply = self->server_.router.handle(request);
            IoThread& io = self->io_;
            io.deliver(std::move(self), std::move(reply));
        });
        if (!queued) {
            logLine("request refused: the database queue is full");
            respond(jsonError(503, "server busy"));
        }
    }

    // Straight to the store's writer thread, which runs the request inside the transaction it
    // shares with the writes queued beside it; the answer goes out only after the commit.
    void toWriter(Request request) {
        if (server_.onWriter.fetch_add(1) >= server_.config.requestQueue) {
            server_.writerFinished();
            logLine("request refused: the database queue is full");
            respond(jsonError(503, "server busy"));
            return;
        }
        auto reply = std::make_shared<Reply>();
        Engine& engine = server_;
        engine.store.runOnWriter(
            [&engine, reply, request = std::move(request)] {
                *reply = engine.router.handle(request);
            },
            [self = shared_from_this(), reply](bool committed) mutable {
                Engine& server = self->server_;
                if (!committed) {
                    logLine("request answered 503: its transaction was not committed");
                    server.counters.databaseError();
                    *reply = jsonError(503, "storage unavailable");
                }
                IoThread& io = self->io_;
                io.deliver(std::move(self), std::move(*reply));
                server.writerFinished();  // the last touch of the engine
            });
    }

    // Started here and answered from the store's own thread when its statements come back: no
    // database worker waits for them. Counted with the writer's jobs, which the stop waits for.
    void toStore(const Request& request) {
        if (server_.onWriter.fetch_add(1) >= server_.config.requestQueue) {
            server_.writerFinished();
            logLine("request refused: the database queue is full");
            respond(jsonError(503, "server busy"));
            return;
        }
        server_.router.handleAsync(request, [self = shared_from_this()](Reply reply) mutable {
            Engine& server = self->server_;
            IoThread& io = self->io_;
            io.deliver(std::move(self), std::move(reply));
            server.writerFinished();  // the last touch of the engine
        });
    }

    void respond(const Reply& reply) {
        const bool keep = keepAlive_ && !server_.stopping.load(std::memory_order_relaxed);
        write(reply, keep);
    }

    // Answers and closes: the connection cannot go on (or must not).
    void refuse(const Reply& reply) {
        parser_.reset();
        head_ = false;
        write(reply, false);
    }

    void write(const Reply& reply, bool keep) {
        using namespace std::string_view_literals;
        const auto status = static_cast<http::status>(reply.status);
        const auto reason = http::obsolete_reason(status);
        out_.clear();
        out_.reserve(160 + reply.body.size());
        out_ += "HTTP/1.1 "sv;
        appendNumber(reply.status);
        out_ += ' ';
        out_.append(reason.data(), reason.size());
        out_ += "\r\nServer: zelserver\r\n"sv;
        out_ += io_.dateLine();
        out_ += "Content-Type: "sv;
        out_ += reply.contentType;
        if (reply.retryAfterS > 0) {
            out_ += "\r\nRetry-After: "sv;
            appendNumber(reply.retryAfterS);
        }
        out_ += "\r\nContent-Length: "sv;
        appendNumber(static_cast<std::int64_t>(reply.body.size()));
        out_ += keep ? "\r\n\r\n"sv : "\r\nConnection: close\r\n\r\n"sv;
        if (!head_) {
            out_ += reply.body;
        }
        keepAlive_ = keep;
        phase_ = Phase::Writing;
        // A client that does not read its answer is dropped like an idle one.
        deadline_ = Clock::now() + Millis(server_.config.idleTimeoutMs);
        auto self = shared_from_this();
        asio::async_write(
            socket_, asio::buffer(out_),
            [self](const boost::system::error_code& ec, std::size_t) { self->onWritten(ec); });
    }

    void onWritten(const boost::system::error_code& ec) {
        if (closed_) {
            return;
        }
        if (ec) {
            close();
            return;
        }
        if (!keepAlive_ || server_.stopping.load(std::memory_order_relaxed)) {
            linger();
            return;
        }
        if (buffer_.size() > 0) {  // the next request came with this one
            phase_ = Phase::Header;
            deadline_ = Clock::now() + Millis(server_.config.headerTimeoutMs);
            process();
            return;
        }
        // Idle: the connection gives back its buffers until the next request comes.
        if (!reading_) {
            buffer_.shrink_to_fit();
        }
        std::string().swap(out_);
        phase_ = Phase::Idle;
        deadline_ = Clock::now() + Millis(server_.config.idleTimeoutMs);
        read();
    }

    void appendNumber(std::int64_t value) {
        char text[24];
        const auto end = std::to_chars(text, text + sizeof(text), value).ptr;
        out_.append(text, static_cast<std::size_t>(end - text));
    }

    // Sends FIN and reads until the client closes (or the linger time passes), dropping the
    // bytes, so that the answer reaches the client before the connection is gone.
    void linger() {
        boost::system::error_code ec;
        socket_.shutdown(Socket::shutdown_send, ec);
        if (ec) {
            close();
            return;
        }
        buffer_.consume(buffer_.size());
        if (!reading_) {
            buffer_.shrink_to_fit();
        }
        phase_ = Phase::Lingering;
        deadline_ = Clock::now() + kLingerTime;
        read();
    }

    Engine& server_;
    IoThread& io_;
    Socket socket_;
    ConnectionList::iterator slot_;
    boost::beast::flat_buffer buffer_;
    std::unique_ptr<RequestParser> parser_;  // a request begun
    LastChunk lastChunk_{this};
    std::unique_ptr<std::vector<Header>> header_;  // a chunked request's header, its trailer apart
    std::size_t scanned_ = 0;
    std::size_t lines_ = 0;
    bool startLineDone_ = false;
    bool headerChecked_ = false;
    Phase phase_ = Phase::Header;
    Clock::time_point deadline_ = Clock::time_point::max();
    std::string client_;
    std::string out_;
    bool keepAlive_ = true;
    bool head_ = false;
    bool counted_ = false;
    bool perClient_ = false;
    Listener listener_ = Listener::Public;
    bool closed_ = false;
    bool reading_ = false;
};

void IoThread::deliver(std::shared_ptr<Connection> connection, Reply reply) {
    bool first = false;
    {
        std::lock_guard lock(answersMutex);
        first = answers.empty();
        answers.emplace_back(std::move(connection), std::move(reply));
    }
    if (!first) {
        return;  // a hand-over is on its way
    }
    if (!EndOfRound::active()) {
        asio::post(context, [this] { deliverAll(); });
        return;
    }
    // At the end of the round one I/O thread is woken, and it wakes the others that have
    // answers: the database's thread, on which every request waits, pays for one wake a round.
    thread_local std::vector<IoThread*> touched;
    touched.push_back(this);
    EndOfRound::defer(&touched, [] {
        std::vector<IoThread*> threads;
        threads.swap(touched);
        IoThread* waker = threads.front();
        asio::post(waker->context, [threads = std::move(threads)] {
            for (std::size_t i = 1; i < threads.size(); ++i) {
                IoThread* other = threads[i];
                asio::post(other->context, [other] { other->deliverAll(); });
            }
            threads.front()->deliverAll();
        });
    });
}

void IoThread::deliverAll() {
    {
        std::lock_guard lock(answersMutex);
        delivering.swap(answers);
    }
    for (auto& [connection, reply] : delivering) {
        if (!connection->closed()) {
            connection->answer(reply);
        }
    }
    delivering.clear();
}

}  // namespace

void Engine::accept(Listening& on) {
    // Readiness only: the connections are taken by acceptReady, and each is registered with the
    // event loop of the thread that serves it, by that thread.
    on.acceptor.async_wait(tcp::acceptor::wait_read,
                           [this, &on](const boost::system::error_code& ec) {
                               if (ec == asio::error::operation_aborted || !on.acceptor.is_open()) {
                                   return;
                               }
                               if (ec) {
                                   logf("accept failed: %s", ec.message().c_str());
                                   retryAccept(on);
                                   return;
                               }
                               acceptReady(on);
                           });
}

void Engine::acceptReady(Listening& on) {
    // Every connection waiting is taken in one wake, up to a batch: past it the loop waits again
    // (and is woken at once, as more are waiting) so that this thread's own connections get
    // their turn under a flood of new ones.
    constexpr int kBatch = 64;
    for (int taken = 0; taken < kBatch; ++taken) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int fd = ::accept4(on.acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer),
                                 &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED) {
                continue;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                break;
            }
            // Out of descriptors (or a like fault): wait instead of spinning.
            logf("accept failed: %s", std::strerror(error));
            retryAccept(on);
            return;
        }
        IoThread& thread = *io[nextIo];
        nextIo = (nextIo + 1) % io.size();
        onAccepted(thread, Descriptor(fd), peerText(peer), on);
    }
    accept(on);
}

void Engine::retryAccept(Listening& on) {
    on.retry.emplace(io.front()->context, Millis(50));
    on.retry->async_wait([this, &on](const boost::system::error_code& e) {
        if (!e && on.acceptor.is_open()) {
            accept(on);
        }
    });
}

void Engine::onAccepted(IoThread& thread, Descriptor descriptor, std::string client,
                        const Listening& on) {
    bool refuse = open.load(std::memory_order_relaxed) >= config.maxConnections;
    // A trusted proxy carries many clients' requests; it bounds each client's connections. The
    // admin listener's (the monitor's, the health check's) are not a client's.
    const bool counts =
        !refuse && on.listener == Listener::Public && !config.trustedProxies.contains(client);
    if (counts && !perClient->open(client)) {
        refuse = true;
    }
    if (!refuse) {
        openPeak = std::max(openPeak, open.fetch_add(1, std::memory_order_relaxed) + 1);
    }
    const bool perClientCounted = counts && !refuse;
    asio::post(thread.context, [this, &thread, refuse, perClientCounted,
                                descriptor = std::move(descriptor), client = std::move(client),
                                protocol = on.protocol, listener = on.listener]() mutable {
        Socket socket(thread.context);
        boost::system::error_code ec;
        socket.assign(protocol, descriptor.fd, ec);
        if (ec) {
            logf("connection dropped: %s", ec.message().c_str());
            if (!refuse) {
                open.fetch_sub(1, std::memory_order_relaxed);
            }
            if (perClientCounted) {
                perClient->close(client);
            }
            return;  // the descriptor closes it
        }
        descriptor.fd = -1;             // the socket owns it now
        socket.non_blocking(true, ec);  // its reads take what is there and return
        std::allocate_shared<Connection>(SlabAllocator<Connection>(thread.connectionSlab), *this,
                                         thread, std::move(socket))
            ->start(refuse, std::move(client), perClientCounted, listener);
    });
}

void Engine::sweep(IoThread& thread) {
    const auto now = Clock::now();
    for (auto it = thread.connections.begin(); it != thread.connections.end();) {
        auto& connection = *it++;  // expire() may erase this entry
        if (connection->expired(now)) {
            std::shared_ptr<Connection> keep = connection;
            keep->expire();
        }
    }
    if (&thread == io.front().get()) {
        trimAfterBurst();
    }
    thread.sweep.expires_after(thread.sweepEvery);
    thread.sweep.async_wait([this, &thread](const boost::system::error_code& ec) {
        if (!ec) {
            sweep(thread);
        }
    });
}

// The memory of connections that closed stays in the allocator's free lists, each thread's
// arena its own; once a burst has ended, its free pages are handed back to the system.
void Engine::trimAfterBurst() {
    const std::size_t now = open.load(std::memory_order_relaxed);
    if (openPeak >= now + kTrimAfterClosed) {
        malloc_trim(0);
        openPeak = now;
    }
}

void Engine::beginDrain() {
    if (draining) {
        return;
    }
    draining = true;
    boost::system::error_code ec;
    listening.acceptor.close(ec);
    admin.acceptor.close(ec);
    drainDeadline = Clock::now() + Millis(config.shutdownGraceMs);
    for (auto& thread : io) {
        IoThread* t = thread.get();
        asio::post(t->context, [t] {
            for (auto it = t->connections.begin(); it != t->connections.end();) {
                std::shared_ptr<Connection> connection = *it++;
                connection->drain();
            }
        });
    }
    drainTimer.emplace(io.front()->context);
    checkDrained();
}

void Engine::checkDrained() {
    if (open.load() == 0 || Clock::now() >= drainDeadline) {
        for (auto& thread : io) {
            thread->context.stop();
        }
        return;
    }
    drainTimer->expires_after(Millis(10));
    drainTimer->async_wait([this](const boost::system::error_code& ec) {
        if (!ec) {
            checkDrained();
        }
    });
}

struct HttpServer::Impl : Engine {
    using Engine::Engine;
};

HttpServer::HttpServer(ServerCore& core, const ServerConfig& config)
    : impl_(std::make_unique<Impl>(core, config)) {}

HttpServer::~HttpServer() {
    stop();
}

Result<int> Engine::bind(Listening& on, const std::string& host, int port) {
    const std::string where = host + ":" + std::to_string(port);
    try {
        tcp::resolver resolver(io.front()->context);
        const auto found = resolver.resolve(
            host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service);
        if (found.empty()) {
            return Result<int>::failure(Errc::AddressUnavailable,
                                        "cannot bind " + where + ": no such address");
        }
        const tcp::endpoint endpoint = found.begin()->endpoint();
        on.protocol = endpoint.protocol();
        on.acceptor.open(endpoint.protocol());
        on.acceptor.set_option(tcp::acceptor::reuse_address(true));
        on.acceptor.bind(endpoint);
        on.acceptor.listen(asio::socket_base::max_listen_connections);
        on.acceptor.non_blocking(true);
        return static_cast<int>(on.acceptor.local_endpoint().port());
    } catch (const boost::system::system_error& e) {
        boost::system::error_code ec;
        on.acceptor.close(ec);
        return Result<int>::failure(Errc::AddressUnavailable,
                                    "cannot bind " + where + ": " + e.code().message());
    }
}

Result<int> HttpServer::bind() {
    auto& impl = *impl_;
    fitOpenFileLimit(impl.config.maxConnections);
    if (impl.config.maxConnectionsPerClient == 0) {
        impl.config.maxConnectionsPerClient =
            std::max<std::size_t>(1, impl.config.maxConnections / 4);
    }
    impl.perClient = std::make_unique<ClientConnections>(impl.config.maxConnectionsPerClient);
    const auto& cfg = impl.config;
    auto port = impl.bind(impl.listening, cfg.listenHost, cfg.listenPort);
    if (!port) {
        return port;
    }
    auto admin = impl.bind(impl.admin, cfg.adminHost, cfg.adminPort);
    if (!admin) {
        boost::system::error_code ec;
        impl.listening.acceptor.close(ec);
        return Result<int>::failure(admin.code(), "admin_listen: " + admin.error());
    }
    return port;
}

int HttpServer::adminPort() const {
    boost::system::error_code ec;
    const auto endpoint = impl_->admin.acceptor.local_endpoint(ec);
    return ec ? 0 : static_cast<int>(endpoint.port());
}

bool HttpServer::serve() {
    auto& impl = *impl_;
    if (!impl.listening.acceptor.is_open()) {
        return false;
    }
    if (impl.stopping.load()) {
        return true;
    }
    // The engine's threads (the workers' and the I/O threads') take no process signals.
    impl.workers = std::make_unique<WorkerPool>(impl.config.threads, impl.config.requestQueue);
    for (auto& thread : impl.io) {
        IoThread* t = thread.get();
        asio::post(t->context, [&impl, t] { impl.sweep(*t); });
    }
    asio::post(impl.io.front()->context, [&impl] {
        if (!impl.stopping.load()) {
            impl.accept(impl.listening);
            impl.accept(impl.admin);
        }
    });
    impl.serving.store(true);
    if (impl.stopping.load()) {  // stop() came while starting
        asio::post(impl.io.front()->context, [&impl] { impl.beginDrain(); });
    }
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < impl.io.size(); ++i) {
        threads.push_back(startQuietThread([&impl, i] { impl.io[i]->context.run(); }));
    }
    impl.io.front()->context.run();
    for (auto& thread : threads) {
        thread.join();
    }
    // The workers and the store's writer finish what they hold; their answers go nowhere now.
    impl.workers->stop();
    impl.waitForWriter();
    for (auto& thread : impl.io) {
        thread->connections.clear();
    }
    return true;
}

void HttpServer::stop() {
    auto& impl = *impl_;
    if (impl.stopping.exchange(true)) {
        return;
    }
    if (impl.serving.load()) {
        asio::post(impl.io.front()->context, [&impl] { impl.beginDrain(); });
    }
}

}  // namespace zel::server
