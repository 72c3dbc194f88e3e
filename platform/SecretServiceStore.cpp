// The credential store over the Secret Service (libsecret), built as the module
// zel_secret_service. Each call runs libsecret's asynchronous API on the store's own
// GMainContext, with a timer that cancels the call: a bus without the service, a service that
// never starts or a password prompt can never hang the caller past its time.
#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/CredentialStore.h"
#include "platform/Log.h"
#include "platform/ModuleEntries.h"
#include "platform/modules/ModuleLog.h"

namespace zel {

namespace {

constexpr int kAbandonGraceMs = 1000;  // how long a cancelled call may take to wind down
constexpr const char* kLabel = "zeltoken verification code";

const SecretSchema* credentialSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.zeltoken.Credential";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "name";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

template <typename T>
struct GObjectRef {
    T* p = nullptr;
    GObjectRef() = default;
    explicit GObjectRef(T* object) : p(object) {}
    ~GObjectRef() { reset(); }
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    void reset(T* object = nullptr) {
        if (p != nullptr) {
            g_object_unref(p);
        }
        p = object;
    }
    T* get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error != nullptr) {
            g_error_free(error);
        }
    }
    GError** out() { return &error; }
    std::string message() const { return error != nullptr ? error->message : "unknown error"; }
};

// Where one asynchronous step's answer lands. Shared with the callback, so that a call given
// up after its time is out can still complete later without touching freed memory.
struct Slot {
    bool done = false;
    GAsyncResult* result = nullptr;
    ~Slot() {
        if (result != nullptr) {
            g_object_unref(result);
        }
    }
};

void onReady(GObject* /*source*/, GAsyncResult* result, gpointer data) {
    auto* slot = static_cast<std::shared_ptr<Slot>*>(data);
    (*slot)->result = G_ASYNC_RESULT(g_object_ref(result));
    (*slot)->done = true;
    delete slot;
}

// One store operation: a cancellable with a deadline, run on the store's context.
class Operation {
public:
    Operation(GMainContext* context, int timeoutMs) : context_(context), timeoutMs_(timeoutMs) {
        g_main_context_push_thread_default(context_);
        cancellable_ = g_cancellable_new();
        deadline_ = addTimer(timeoutMs, &Operation::onDeadline);
        abandon_ = addTimer(timeoutMs + kAbandonGraceMs, &Operation::onAbandon);
    }
    ~Operation() {
        for (GSource* source : {deadline_, abandon_}) {
            g_source_destroy(source);
            g_source_unref(source);
        }
        g_object_unref(cancellable_);
        g_main_context_pop_thread_default(context_);
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    bool timedOut() const { return timedOut_; }
    int timeoutMs() const { return timeoutMs_; }

    // Starts one asynchronous step and runs the context until it answers; the step's result,
    // or nullptr when it was abandoned after the deadline.
    template <typename Start>
    std::shared_ptr<Slot> step(Start start) {
        auto slot = std::make_shared<Slot>();
        if (abandoned_) {
            return nullptr;
        }
        start(cancellable_, &onReady, new std::shared_ptr<Slot>(slot));
        while (!slot->done && !abandoned_) {
            g_main_context_iteration(context_, TRUE);
        }
        return slot->done ? slot : nullptr;
    }

private:
    GSource* addTimer(int ms, gboolean (*callback)(gpointer)) {
        GSource* source = g_timeout_source_new(static_cast<guint>(ms));
        g_source_set_callback(source, callback, this, nullptr);
        g_source_attach(source, context_);
        return source;
    }
    static gboolean onDeadline(gpointer data) {
        auto* self = static_cast<Operation*>(data);
        self->timedOut_ = true;
        g_cancellable_cancel(self->cancellable_);
        return G_SOURCE_REMOVE;
    }
    static gboolean onAbandon(gpointer data) {
        static_cast<Operation*>(data)->abandoned_ = true;
        return G_SOURCE_REMOVE;
    }

    GMainContext* context_;
    int timeoutMs_;
    GCancellable* cancellable_ = nullptr;
    GSource* deadline_ = nullptr;
    GSource* abandon_ = nullptr;
    bool timedOut_ = false;
    bool abandoned_ = false;
};

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(int timeoutMs)
        : timeoutMs_(timeoutMs > 0 ? timeoutMs : 1), context_(g_main_context_new()) {}

    ~SecretServiceStore() override {
        disconnect();
        g_main_context_unref(context_);
    }
    SecretServiceStore(const SecretServiceStore&) = delete;
    SecretServiceStore& operator=(const SecretServiceStore&) = delete;

    Result<std::optional<std::string>> find(const std::string& name) override {
        using R = Result<std::optional<std::string>>;
        std::lock_guard lock(mutex_);
        Operation op(context_, timeoutMs_);
        auto failed = [](const Status& status) {
            return R::failure(status.code(), status.error());
        };
        if (Status connected = connect(op); !connected) {
            return failed(fail(connected));
        }
        GHashTable* attributes = attributesFor(name);
        auto searched = op.step([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_service_search(
                service_.get(), credentialSchema(), attributes,
                static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), c,
                cb, data);
        });
        g_hash_table_unref(attributes);
        if (!searched) {
            return failed(fail(timedOut(op)));
        }
        ErrorHolder gerror;
        GList* items = secret_service_search_finish(service_.get(), searched->result, gerror.out());
        if (gerror.error != nullptr) {
            return failed(fail(describe(op, gerror, "search")));
        }
        bool sawLocked = false;
        bool unreadable = false;
        std::optional<std::string> found;
        for (GList* at = items; at != nullptr; at = at->next) {
            auto* item = static_cast<SecretItem*>(at->data);
            if (secret_item_get_locked(item)) {
                sawLocked = true;
                continue;
            }
            SecretValue* value = secret_item_get_secret(item);
            if (value == nullptr) {
                unreadable = true;
            }
            if (value != nullptr && !found) {
                gsize length = 0;
                const gchar* bytes = secret_value_get(value, &length);
                found = std::string(bytes, length);
            }
            if (value != nullptr) {
                secret_value_unref(value);
            }
        }
        g_list_free_full(items, g_object_unref);
        if (found) {
            return found;
        }
        if (sawLocked) {
            return failed(lockedKeyring());
        }
        if (unreadable) {
            return failed(
                logged(Errc::BadAnswer, "the Secret Service gave the item without its secret"));
        }
        // A locked keyring hides its items: "nothing found" means no item only when the
        // default collection is open.
        bool locked = false;
        if (Status looked = defaultCollection(op, nullptr, &locked); !looked) {
            return failed(fail(looked));
        }
        if (locked) {
            return failed(lockedKeyring());
        }
        return std::optional<std::string>();
    }

    Status store(const std::string& name, const std::string& value) override {
        std::lock_guard lock(mutex_);
        Operation op(context_, timeoutMs_);
        if (Status connected = connect(op); !connected) {
            return fail(connected);
        }
        GObjectRef<SecretCollection> collection;
        bool locked = false;
        if (Status looked = defaultCollection(op, &collection, &locked); !looked) {
            return fail(looked);
        }
        if (!collection) {
            // Creating a keyring needs a password prompt, which is not ours to raise.
            return logged(Errc::StoreUnavailable, "the Secret Service has no default keyring");
        }
        if (locked) {
            return lockedKeyring();
        }
        GHashTable* attributes = attributesFor(name);
        SecretValue* secret =
            secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
        auto created = op.step([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_item_create(collection.get(), credentialSchema(), attributes, kLabel, secret,
                               SECRET_ITEM_CREATE_REPLACE, c, cb, data);
        });
        secret_value_unref(secret);
        g_hash_table_unref(attributes);
        if (!created) {
            return fail(timedOut(op));
        }
        ErrorHolder gerror;
        SecretItem* item = secret_item_create_finish(created->result, gerror.out());
        if (item == nullptr) {
            return fail(describe(op, gerror, "store"));
        }
        g_object_unref(item);
        return Status::success();
    }

private:
    static GHashTable* attributesFor(const std::string& name) {
        GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
        g_hash_table_insert(attributes, const_cast<gchar*>("name"), g_strdup(name.c_str()));
        return attributes;
    }

    static Status logged(Errc code, std::string text) {
        logLine(text);
        return Status::failure(code, std::move(text));
    }

    static Status lockedKeyring() { return logged(Errc::StoreLocked, "the keyring is locked"); }

    // Logs the failure and drops the connection, so that the next call starts afresh.
    Status fail(const Status& failure) {
        disconnect();
        logLine(failure.error());
        return failure;
    }

    static Status timedOut(const Operation& op) {
        return Status::failure(Errc::Timeout, "the Secret Service did not answer within " +
                                                  std::to_string(op.timeoutMs()) + " ms");
    }

    static Status describe(const Operation& op, const ErrorHolder& error, const char* what) {
        if (op.timedOut()) {
            return timedOut(op);
        }
        return Status::failure(Errc::StoreRefused, std::string("Secret Service ") + what +
                                                       " failed: " + error.message());
    }

    Status connect(Operation& op) {
        if (service_) {
            return Status::success();
        }
        // libsecret always speaks on the session bus connection that GIO shares in the process.
        auto opened = op.step([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, c, cb,
                                data);
        });
        if (!opened) {
            return timedOut(op);
        }
        ErrorHolder gerror;
        service_.reset(secret_service_open_finish(opened->result, gerror.out()));
        if (!service_) {
            if (op.timedOut()) {
                return timedOut(op);
            }
            if (gerror.error != nullptr && gerror.error->domain == G_DBUS_ERROR) {
                return Status::failure(Errc::StoreUnavailable,
                                       "the Secret Service does not answer: " + gerror.message());
            }
            return Status::failure(Errc::StoreUnavailable,
                                   "cannot reach the session bus: " + gerror.message());
        }
        // A session bus that goes away must end our calls, not the process.
        g_dbus_connection_set_exit_on_close(
            g_dbus_proxy_get_connection(G_DBUS_PROXY(service_.get())), FALSE);
        return Status::success();
    }

    // The collection behind the "default" alias (none when there is no such alias) and whether
    // it is locked; a failure when the service could not tell.
    Status defaultCollection(Operation& op, GObjectRef<SecretCollection>* out, bool* locked) {
        auto got = op.step([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_collection_for_alias(service_.get(), SECRET_COLLECTION_DEFAULT,
                                        SECRET_COLLECTION_NONE, c, cb, data);
        });
        if (!got) {
            return timedOut(op);
        }
        ErrorHolder gerror;
        SecretCollection* collection =
            secret_collection_for_alias_finish(got->result, gerror.out());
        if (gerror.error != nullptr) {
            return describe(op, gerror, "keyring lookup");
        }
        *locked = collection != nullptr && secret_collection_get_locked(collection);
        if (out != nullptr) {
            out->reset(collection);
        } else if (collection != nullptr) {
            g_object_unref(collection);
        }
        return Status::success();
    }

    // Drops the service and lets the context run what the release queued (signal
    // unsubscriptions, task clean-up), so that nothing keeps the bus connection alive.
    void disconnect() {
        if (!service_) {
            return;
        }
        g_main_context_push_thread_default(context_);
        service_.reset();
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
    }

    int timeoutMs_;
    GMainContext* context_;
    std::mutex mutex_;
    GObjectRef<SecretService> service_;
};

}  // namespace

}  // namespace zel

ZEL_MODULE_EXPORT zel::CredentialStore* zel_secret_service_store_new(int timeoutMs,
                                                                     ZelModuleLog log) {
    zel::module::setLog(log);
    return new zel::SecretServiceStore(timeoutMs);
}
