// The PCRE2 option bits callers pass as flags (compile) or options (match), exposed under their
// PCRE2 names. Other bits are accepted numerically but get no attribute.
#include "quazel.h"

struct flag_constant {
    const char *name;
    uint32_t value;
};

// Some values coincide across the two families (CASELESS/NOTEMPTY_ATSTART, DOTALL/PARTIAL_HARD).
static const flag_constant flag_constants[] = {
    {"PCRE2_ANCHORED", PCRE2_ANCHORED},                  // compile and match
    {"PCRE2_CASELESS", PCRE2_CASELESS},
    {"PCRE2_DOTALL", PCRE2_DOTALL},
    {"PCRE2_EXTENDED", PCRE2_EXTENDED},
    {"PCRE2_LITERAL", PCRE2_LITERAL},
    {"PCRE2_MULTILINE", PCRE2_MULTILINE},
    {"PCRE2_NO_AUTO_CAPTURE", PCRE2_NO_AUTO_CAPTURE},
    {"PCRE2_UNGREEDY", PCRE2_UNGREEDY},
    {"PCRE2_UTF", PCRE2_UTF},
    {"PCRE2_UCP", PCRE2_UCP},
    {"PCRE2_NOTBOL", PCRE2_NOTBOL},                      // match options from here on
    {"PCRE2_NOTEOL", PCRE2_NOTEOL},
    {"PCRE2_NOTEMPTY", PCRE2_NOTEMPTY},
    {"PCRE2_NOTEMPTY_ATSTART", PCRE2_NOTEMPTY_ATSTART},
    {"PCRE2_PARTIAL_HARD", PCRE2_PARTIAL_HARD},
    {"PCRE2_PARTIAL_SOFT", PCRE2_PARTIAL_SOFT},
};

int quazel_flag_add_constants(PyObject *module)
{
    for (const flag_constant &constant : flag_constants) {
        PyObject *value = PyLong_FromUnsignedLong(constant.value);
        if (value == nullptr) {
            return -1;
        }
        if (PyModule_AddObject(module, constant.name, value) < 0) {
            Py_DECREF(value);
            return -1;
        }
    }
    return 0;
}
