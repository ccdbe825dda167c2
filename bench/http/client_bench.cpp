// What our HTTP client costs per request beyond a bare libcurl client, in
// one process, on the same bodies and the same scripted answers: the bare
// client sets its options once on one easy handle and calls
// curl_easy_perform; ours takes a kept transfer, sets its options and pumps
// it through its own multi handle so that a stop request can wake it.
//
// Both post the bodies of a 50-step turn (1 KB read per step, so each body
// is the last one and a step more) to the scripted model server and read
// each streamed answer whole. Each counts the CPU time of its own thread.
//
// The other rows add one of our client's habits at a time to the bare
// client, to show which of them costs.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <mutex>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "support/agent_turn.hpp"
#include "support/paired.hpp"

namespace {

constexpr int kSteps = 50;
constexpr int kRounds = 9;

// Bodies shaped like a turn's requests: each one the last plus a step.
std::vector<std::string> turn_bodies() {
    std::vector<std::string> bodies;
    std::string messages = R"({"role":"user","content":"read them"})";
    for (int step = 0; step <= kSteps; ++step) {
        bodies.push_back(R"({"model":"m","stream":true,"messages":[)" + messages + "]}");
        messages += R"(,{"role":"assistant","tool_calls":[{"id":"c)" + std::to_string(step) +
                    R"(","type":"function","function":{"name":"read_file","arguments":"{}"}}]})";
        messages += R"(,{"role":"tool","tool_call_id":"c)" + std::to_string(step) + R"(","content":")" +
                    std::string(1024, 'x') + R"("})";
    }
    return bodies;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Habits of our client the bare one can take on, one at a time.
struct Habits {
    bool multi = false;          // its own multi handle, pumped with perform + poll
    bool reset = false;          // the handle reset and every option set again per request
    bool share = false;          // a connection pool shared through a share handle with locks
    bool header_list = false;    // the header list built per request
};

struct Bare {
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
    curl_slist* headers = nullptr;
    std::string url;
    Habits habits;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Bare*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Bare*>(user)->locks[data].unlock(); }

    Bare(std::string u, Habits h) : url(std::move(u)), habits(h) {
        if (habits.share) {
            share = curl_share_init();
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
            curl_share_setopt(share, CURLSHOPT_USERDATA, this);
            for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
                curl_share_setopt(share, CURLSHOPT_SHARE, data);
            }
        }
        set_options();
    }
    ~Bare() {
        curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
        if (share != nullptr) curl_share_cleanup(share);
        curl_slist_free_all(headers);
    }

    void set_options() {
        if (headers == nullptr || habits.header_list) {
            curl_slist_free_all(headers);
            headers = curl_slist_append(nullptr, "Content-Type: application/json");
            headers = curl_slist_append(headers, "Authorization: Bearer k");
            if (habits.header_list) headers = curl_slist_append(headers, "Expect:");
        }
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
        if (share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share);
    }

    bool post(const std::string& body) {
        if (habits.reset) {
            curl_easy_reset(easy);
            set_options();
        }
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        if (!habits.multi) return curl_easy_perform(easy) == CURLE_OK;
        curl_multi_add_handle(multi, easy);
        bool done = false;
        CURLcode result = CURLE_OK;
        while (!done) {
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE) {
                    done = true;
                    result = message->data.result;
                }
            }
            if (!done) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        curl_multi_remove_handle(multi, easy);
        return result == CURLE_OK;
    }
};

void enqueue_turn(test_support::FakeModelServer& model) {
    for (auto& response : bench::read_file_turn_script(kSteps)) model.enqueue(std::move(response));
}

// CPU per request of the bare client with `habits`.
double bare_round(const std::vector<std::string>& bodies, Habits habits) {
    test_support::FakeModelServer model;
    enqueue_turn(model);
    const double start = bench::thread_cpu_seconds();
    {
        Bare bare(model.base_url() + "/chat/completions", habits);
        for (const std::string& body : bodies) bare.post(body);
    }
    return (bench::thread_cpu_seconds() - start) * 1e3 / static_cast<double>(bodies.size());
}

// CPU per request of our client.
double client_round(const std::vector<std::string>& bodies) {
    test_support::FakeModelServer model;
    enqueue_turn(model);
    const double start = bench::thread_cpu_seconds();
    {
        auto client = http::Client::create();
        for (const std::string& body : bodies) {
            http::Request request;
            request.method = "POST";
            request.url = model.base_url() + "/chat/completions";
            request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}};
            request.body = body;
            auto exchange = (*client)->send(std::move(request));
            if (exchange) (void)exchange->read_all(1 << 20);
        }
    }
    return (bench::thread_cpu_seconds() - start) * 1e3 / static_cast<double>(bodies.size());
}

void run_pairs(benchmark::State& state, const char* figure, auto agent_side) {
    static const std::vector<std::string> bodies = turn_bodies();
    bench::Paired pairs;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            // Alternately first, so neither side always meets a warmer cache.
            if (round % 2 == 0) {
                const double agent = agent_side(bodies);
                pairs.add(agent, bare_round(bodies, {}));
            } else {
                const double anchor = bare_round(bodies, {});
                pairs.add(agent_side(bodies), anchor);
            }
        }
    }
    bench::report(state, pairs, {figure, "bare libcurl client, options set once, curl_easy_perform", "ms", "-"});
}

void BM_Ratio_HttpClientOverBare(benchmark::State& state) {
    run_pairs(state, "CPU per request of http::Client, 51 bodies of a 1 KB-read turn", client_round);
}
BENCHMARK(BM_Ratio_HttpClientOverBare)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Ratio_BareWithHabit(benchmark::State& state) {
    Habits habits;
    const char* name = "";
    switch (state.range(0)) {
        case 0: habits.multi = true; name = "bare client pumped through its own multi handle"; break;
        case 1: habits.reset = true; name = "bare client reset and set up again per request"; break;
        case 2: habits.share = true; name = "bare client with a shared connection pool"; break;
        case 3: habits.header_list = true; name = "bare client building its header list per request"; break;
        default: habits = {true, true, true, true}; name = "bare client with all four"; break;
    }
    run_pairs(state, name, [habits](const std::vector<std::string>& bodies) { return bare_round(bodies, habits); });
}
BENCHMARK(BM_Ratio_BareWithHabit)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
