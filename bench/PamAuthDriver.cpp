// One PAM authentication, as a login program makes it: pam_start_confdir on a private folder of
// stacks (no pam_wrapper, no /etc/pam.d), pam_authenticate with CODE as the answer to every
// prompt, pam_end. The exit status is pam_authenticate's value. For bench/pam-bench.py.
//   PamAuthDriver CONFDIR SERVICE USER CODE
#include <security/pam_appl.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>

namespace {

int answerAll(int count, const pam_message** messages, pam_response** responses, void* data) {
    auto* answers =
        static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (answers == nullptr) {
        return PAM_BUF_ERR;
    }
    for (int i = 0; i < count; ++i) {
        const int style = messages[i]->msg_style;
        if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON) {
            answers[i].resp = strdup(static_cast<const char*>(data));
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: PamAuthDriver CONFDIR SERVICE USER CODE\n");
        return 64;
    }
    const pam_conv conversation{answerAll, argv[4]};
    pam_handle_t* pamh = nullptr;
    int result = pam_start_confdir(argv[2], argv[3], &conversation, argv[1], &pamh);
    if (result != PAM_SUCCESS) {
        std::fprintf(stderr, "pam_start_confdir: %d\n", result);
        return 100;
    }
    result = pam_authenticate(pamh, PAM_SILENT);
    pam_end(pamh, result);
    return result;
}
