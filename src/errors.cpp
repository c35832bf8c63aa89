// The QuazelError hierarchy: one base class, one subclass per PCRE2 error macro, an integer
// constant per macro, and raise_quazel_error, the one routine through which every PCRE2 error
// code reaches Python.
#include "quazel.h"

#include <cctype>
#include <cstring>

// Turns PCRE2 error codes into Python exceptions. Initialisation creates the base class, then
// walks a static table to create a subclass for each row, a dict from code to class, and integer
// constants on the module. Raising looks the code up in that dict, falls back to the base class
// when the code has no entry, and to RuntimeError when the base class does not exist. The base
// class and the dict are process-wide globals that hold strong references from initialisation
// until teardown, so initialisation has to come before the first raise for the specific classes to
// be used.
struct QuazelErrorInfo {
    int code;                // PCRE2 error code
    const char *macro_name;  // its macro name in pcre2.h
};

// Literal codes rather than the header's macros, so the table is complete whatever PCRE2
// version the module is built against. -53 appears twice (DEPTHLIMIT, then its old name).
static const QuazelErrorInfo quazel_error_info_list[] = {
    // Compile errors.
    {101, "PCRE2_ERROR_END_BACKSLASH"},
    {102, "PCRE2_ERROR_END_BACKSLASH_C"},
    {103, "PCRE2_ERROR_UNKNOWN_ESCAPE"},
    {104, "PCRE2_ERROR_QUANTIFIER_OUT_OF_ORDER"},
    {105, "PCRE2_ERROR_QUANTIFIER_TOO_BIG"},
    {106, "PCRE2_ERROR_MISSING_SQUARE_BRACKET"},
    {107, "PCRE2_ERROR_ESCAPE_INVALID_IN_CLASS"},
    {108, "PCRE2_ERROR_CLASS_RANGE_ORDER"},
    {109, "PCRE2_ERROR_QUANTIFIER_INVALID"},
    {110, "PCRE2_ERROR_INTERNAL_UNEXPECTED_REPEAT"},
    {111, "PCRE2_ERROR_INVALID_AFTER_PARENS_QUERY"},
    {112, "PCRE2_ERROR_POSIX_CLASS_NOT_IN_CLASS"},
    {113, "PCRE2_ERROR_POSIX_NO_SUPPORT_COLLATING"},
    {114, "PCRE2_ERROR_MISSING_CLOSING_PARENTHESIS"},
    {115, "PCRE2_ERROR_BAD_SUBPATTERN_REFERENCE"},
    {116, "PCRE2_ERROR_NULL_PATTERN"},
    {117, "PCRE2_ERROR_BAD_OPTIONS"},
    {118, "PCRE2_ERROR_MISSING_COMMENT_CLOSING"},
    {119, "PCRE2_ERROR_PARENTHESES_NEST_TOO_DEEP"},
    {120, "PCRE2_ERROR_PATTERN_TOO_LARGE"},
    {121, "PCRE2_ERROR_HEAP_FAILED"},
    {122, "PCRE2_ERROR_UNMATCHED_CLOSING_PARENTHESIS"},
    {123, "PCRE2_ERROR_INTERNAL_CODE_OVERFLOW"},
    {124, "PCRE2_ERROR_MISSING_CONDITION_CLOSING"},
    {125, "PCRE2_ERROR_LOOKBEHIND_NOT_FIXED_LENGTH"},
    {126, "PCRE2_ERROR_ZERO_RELATIVE_REFERENCE"},
    {127, "PCRE2_ERROR_TOO_MANY_CONDITION_BRANCHES"},
    {128, "PCRE2_ERROR_CONDITION_ASSERTION_EXPECTED"},
    {129, "PCRE2_ERROR_BAD_RELATIVE_REFERENCE"},
    {130, "PCRE2_ERROR_UNKNOWN_POSIX_CLASS"},
    {131, "PCRE2_ERROR_INTERNAL_STUDY_ERROR"},
    {132, "PCRE2_ERROR_UNICODE_NOT_SUPPORTED"},
    {133, "PCRE2_ERROR_PARENTHESES_STACK_CHECK"},
    {134, "PCRE2_ERROR_CODE_POINT_TOO_BIG"},
    {135, "PCRE2_ERROR_LOOKBEHIND_TOO_COMPLICATED"},
    {136, "PCRE2_ERROR_LOOKBEHIND_INVALID_BACKSLASH_C"},
    {137, "PCRE2_ERROR_UNSUPPORTED_ESCAPE_SEQUENCE"},
    {138, "PCRE2_ERROR_CALLOUT_NUMBER_TOO_BIG"},
    {139, "PCRE2_ERROR_MISSING_CALLOUT_CLOSING"},
    {140, "PCRE2_ERROR_ESCAPE_INVALID_IN_VERB"},
    {141, "PCRE2_ERROR_UNRECOGNIZED_AFTER_QUERY_P"},
    {142, "PCRE2_ERROR_MISSING_NAME_TERMINATOR"},
    {143, "PCRE2_ERROR_DUPLICATE_SUBPATTERN_NAME"},
    {144, "PCRE2_ERROR_INVALID_SUBPATTERN_NAME"},
    {145, "PCRE2_ERROR_UNICODE_PROPERTIES_UNAVAILABLE"},
    {146, "PCRE2_ERROR_MALFORMED_UNICODE_PROPERTY"},
    {147, "PCRE2_ERROR_UNKNOWN_UNICODE_PROPERTY"},
    {148, "PCRE2_ERROR_SUBPATTERN_NAME_TOO_LONG"},
    {149, "PCRE2_ERROR_TOO_MANY_NAMED_SUBPATTERNS"},
    {150, "PCRE2_ERROR_CLASS_INVALID_RANGE"},
    {151, "PCRE2_ERROR_OCTAL_BYTE_TOO_BIG"},
    {152, "PCRE2_ERROR_INTERNAL_OVERRAN_WORKSPACE"},
    {153, "PCRE2_ERROR_INTERNAL_MISSING_SUBPATTERN"},
    {154, "PCRE2_ERROR_DEFINE_TOO_MANY_BRANCHES"},
    {155, "PCRE2_ERROR_BACKSLASH_O_MISSING_BRACE"},
    {156, "PCRE2_ERROR_INTERNAL_UNKNOWN_NEWLINE"},
    {157, "PCRE2_ERROR_BACKSLASH_G_SYNTAX"},
    {158, "PCRE2_ERROR_PARENS_QUERY_R_MISSING_CLOSING"},
    {159, "PCRE2_ERROR_VERB_ARGUMENT_NOT_ALLOWED"},
    {160, "PCRE2_ERROR_VERB_UNKNOWN"},
    {161, "PCRE2_ERROR_SUBPATTERN_NUMBER_TOO_BIG"},
    {162, "PCRE2_ERROR_SUBPATTERN_NAME_EXPECTED"},
    {163, "PCRE2_ERROR_INTERNAL_PARSED_OVERFLOW"},
    {164, "PCRE2_ERROR_INVALID_OCTAL"},
    {165, "PCRE2_ERROR_SUBPATTERN_NAMES_MISMATCH"},
    {166, "PCRE2_ERROR_MARK_MISSING_ARGUMENT"},
    {167, "PCRE2_ERROR_INVALID_HEXADECIMAL"},
    {168, "PCRE2_ERROR_BACKSLASH_C_SYNTAX"},
    {169, "PCRE2_ERROR_BACKSLASH_K_SYNTAX"},
    {170, "PCRE2_ERROR_INTERNAL_BAD_CODE_LOOKBEHINDS"},
    {171, "PCRE2_ERROR_BACKSLASH_N_IN_CLASS"},
    {172, "PCRE2_ERROR_CALLOUT_STRING_TOO_LONG"},
    {173, "PCRE2_ERROR_UNICODE_DISALLOWED_CODE_POINT"},
    {174, "PCRE2_ERROR_UTF_IS_DISABLED"},
    {175, "PCRE2_ERROR_UCP_IS_DISABLED"},
    {176, "PCRE2_ERROR_VERB_NAME_TOO_LONG"},
    {177, "PCRE2_ERROR_BACKSLASH_U_CODE_POINT_TOO_BIG"},
    {178, "PCRE2_ERROR_MISSING_OCTAL_OR_HEX_DIGITS"},
    {179, "PCRE2_ERROR_VERSION_CONDITION_SYNTAX"},
    {180, "PCRE2_ERROR_INTERNAL_BAD_CODE_AUTO_POSSESS"},
    {181, "PCRE2_ERROR_CALLOUT_NO_STRING_DELIMITER"},
    {182, "PCRE2_ERROR_CALLOUT_BAD_STRING_DELIMITER"},
    {183, "PCRE2_ERROR_BACKSLASH_C_CALLER_DISABLED"},
    {184, "PCRE2_ERROR_QUERY_BARJX_NEST_TOO_DEEP"},
    {185, "PCRE2_ERROR_BACKSLASH_C_LIBRARY_DISABLED"},
    {186, "PCRE2_ERROR_PATTERN_TOO_COMPLICATED"},
    {187, "PCRE2_ERROR_LOOKBEHIND_TOO_LONG"},
    {188, "PCRE2_ERROR_PATTERN_STRING_TOO_LONG"},
    {189, "PCRE2_ERROR_INTERNAL_BAD_CODE"},
    {190, "PCRE2_ERROR_INTERNAL_BAD_CODE_IN_SKIP"},
    {191, "PCRE2_ERROR_NO_SURROGATES_IN_UTF16"},
    {192, "PCRE2_ERROR_BAD_LITERAL_OPTIONS"},
    {193, "PCRE2_ERROR_SUPPORTED_ONLY_IN_UNICODE"},
    {194, "PCRE2_ERROR_INVALID_HYPHEN_IN_OPTIONS"},
    {195, "PCRE2_ERROR_ALPHA_ASSERTION_UNKNOWN"},
    {196, "PCRE2_ERROR_SCRIPT_RUN_NOT_AVAILABLE"},
    {197, "PCRE2_ERROR_TOO_MANY_CAPTURES"},
    {198, "PCRE2_ERROR_MISSING_OCTAL_DIGIT"},
    {199, "PCRE2_ERROR_BACKSLASH_K_IN_LOOKAROUND"},
    {200, "PCRE2_ERROR_MAX_VAR_LOOKBEHIND_EXCEEDED"},
    {201, "PCRE2_ERROR_PATTERN_COMPILED_SIZE_TOO_BIG"},
    {202, "PCRE2_ERROR_OVERSIZE_PYTHON_OCTAL"},
    {203, "PCRE2_ERROR_CALLOUT_CALLER_DISABLED"},
    {204, "PCRE2_ERROR_EXTRA_CASING_REQUIRES_UNICODE"},
    {205, "PCRE2_ERROR_TURKISH_CASING_REQUIRES_UTF"},
    {206, "PCRE2_ERROR_EXTRA_CASING_INCOMPATIBLE"},
    {207, "PCRE2_ERROR_ECLASS_NEST_TOO_DEEP"},
    {208, "PCRE2_ERROR_ECLASS_INVALID_OPERATOR"},
    {209, "PCRE2_ERROR_ECLASS_UNEXPECTED_OPERATOR"},
    {210, "PCRE2_ERROR_ECLASS_EXPECTED_OPERAND"},
    {211, "PCRE2_ERROR_ECLASS_MIXED_OPERATORS"},
    {212, "PCRE2_ERROR_ECLASS_HINT_SQUARE_BRACKET"},
    {213, "PCRE2_ERROR_PERL_ECLASS_UNEXPECTED_EXPR"},
    {214, "PCRE2_ERROR_PERL_ECLASS_EMPTY_EXPR"},
    {215, "PCRE2_ERROR_PERL_ECLASS_MISSING_CLOSE"},
    {216, "PCRE2_ERROR_PERL_ECLASS_UNEXPECTED_CHAR"},
    {217, "PCRE2_ERROR_EXPECTED_CAPTURE_GROUP"},
    {218, "PCRE2_ERROR_MISSING_OPENING_PARENTHESIS"},
    {219, "PCRE2_ERROR_MISSING_NUMBER_TERMINATOR"},
    {220, "PCRE2_ERROR_NULL_ERROROFFSET"},
    // Match and other errors.
    {-1, "PCRE2_ERROR_NOMATCH"},
    {-2, "PCRE2_ERROR_PARTIAL"},
    {-3, "PCRE2_ERROR_UTF8_ERR1"},
    {-4, "PCRE2_ERROR_UTF8_ERR2"},
    {-5, "PCRE2_ERROR_UTF8_ERR3"},
    {-6, "PCRE2_ERROR_UTF8_ERR4"},
    {-7, "PCRE2_ERROR_UTF8_ERR5"},
    {-8, "PCRE2_ERROR_UTF8_ERR6"},
    {-9, "PCRE2_ERROR_UTF8_ERR7"},
    {-10, "PCRE2_ERROR_UTF8_ERR8"},
    {-11, "PCRE2_ERROR_UTF8_ERR9"},
    {-12, "PCRE2_ERROR_UTF8_ERR10"},
    {-13, "PCRE2_ERROR_UTF8_ERR11"},
    {-14, "PCRE2_ERROR_UTF8_ERR12"},
    {-15, "PCRE2_ERROR_UTF8_ERR13"},
    {-16, "PCRE2_ERROR_UTF8_ERR14"},
    {-17, "PCRE2_ERROR_UTF8_ERR15"},
    {-18, "PCRE2_ERROR_UTF8_ERR16"},
    {-19, "PCRE2_ERROR_UTF8_ERR17"},
    {-20, "PCRE2_ERROR_UTF8_ERR18"},
    {-21, "PCRE2_ERROR_UTF8_ERR19"},
    {-22, "PCRE2_ERROR_UTF8_ERR20"},
    {-23, "PCRE2_ERROR_UTF8_ERR21"},
    {-24, "PCRE2_ERROR_UTF16_ERR1"},
    {-25, "PCRE2_ERROR_UTF16_ERR2"},
    {-26, "PCRE2_ERROR_UTF16_ERR3"},
    {-27, "PCRE2_ERROR_UTF32_ERR1"},
    {-28, "PCRE2_ERROR_UTF32_ERR2"},
    {-29, "PCRE2_ERROR_BADDATA"},
    {-30, "PCRE2_ERROR_MIXEDTABLES"},
    {-31, "PCRE2_ERROR_BADMAGIC"},
    {-32, "PCRE2_ERROR_BADMODE"},
    {-33, "PCRE2_ERROR_BADOFFSET"},
    {-34, "PCRE2_ERROR_BADOPTION"},
    {-35, "PCRE2_ERROR_BADREPLACEMENT"},
    {-36, "PCRE2_ERROR_BADUTFOFFSET"},
    {-37, "PCRE2_ERROR_CALLOUT"},
    {-38, "PCRE2_ERROR_DFA_BADRESTART"},
    {-39, "PCRE2_ERROR_DFA_RECURSE"},
    {-40, "PCRE2_ERROR_DFA_UCOND"},
    {-41, "PCRE2_ERROR_DFA_UFUNC"},
    {-42, "PCRE2_ERROR_DFA_UITEM"},
    {-43, "PCRE2_ERROR_DFA_WSSIZE"},
    {-44, "PCRE2_ERROR_INTERNAL"},
    {-45, "PCRE2_ERROR_JIT_BADOPTION"},
    {-46, "PCRE2_ERROR_JIT_STACKLIMIT"},
    {-47, "PCRE2_ERROR_MATCHLIMIT"},
    {-48, "PCRE2_ERROR_NOMEMORY"},
    {-49, "PCRE2_ERROR_NOSUBSTRING"},
    {-50, "PCRE2_ERROR_NOUNIQUESUBSTRING"},
    {-51, "PCRE2_ERROR_NULL"},
    {-52, "PCRE2_ERROR_RECURSELOOP"},
    {-53, "PCRE2_ERROR_DEPTHLIMIT"},
    {-53, "PCRE2_ERROR_RECURSIONLIMIT"},
    {-54, "PCRE2_ERROR_UNAVAILABLE"},
    {-55, "PCRE2_ERROR_UNSET"},
    {-56, "PCRE2_ERROR_BADOFFSETLIMIT"},
    {-57, "PCRE2_ERROR_BADREPESCAPE"},
    {-58, "PCRE2_ERROR_REPMISSINGBRACE"},
    {-59, "PCRE2_ERROR_BADSUBSTITUTION"},
    {-60, "PCRE2_ERROR_BADSUBSPATTERN"},
    {-61, "PCRE2_ERROR_TOOMANYREPLACE"},
    {-62, "PCRE2_ERROR_BADSERIALIZEDDATA"},
    {-63, "PCRE2_ERROR_HEAPLIMIT"},
    {-64, "PCRE2_ERROR_CONVERT_SYNTAX"},
    {-65, "PCRE2_ERROR_INTERNAL_DUPMATCH"},
    {-66, "PCRE2_ERROR_DFA_UINVALID_UTF"},
    {-67, "PCRE2_ERROR_INVALIDOFFSET"},
    {-68, "PCRE2_ERROR_JIT_UNSUPPORTED"},
    {-69, "PCRE2_ERROR_REPLACECASE"},
    {-70, "PCRE2_ERROR_TOOLARGEREPLACE"},
    {-71, "PCRE2_ERROR_DIFFSUBSPATTERN"},
    {-72, "PCRE2_ERROR_DIFFSUBSSUBJECT"},
    {-73, "PCRE2_ERROR_DIFFSUBSOFFSET"},
    {-74, "PCRE2_ERROR_DIFFSUBSOPTIONS"},
};

// Derived from the array, so a new row needs no second edit. It counts rows, not distinct codes:
// -53 has two.
static const size_t quazel_error_info_count =
    sizeof(quazel_error_info_list) / sizeof(quazel_error_info_list[0]);

// Stripped from the macro names when class names are built. The array form lets sizeof give the
// length, which includes the terminating NUL; users subtract 1.
static const char ERROR_PREFIX[] = "PCRE2_ERROR_";
// The base class's full name, and also the start of each subclass name: the camel-case part is
// appended directly.
static const char QUALIFIED_PREFIX[] = "quazel.QuazelError";
// Must stay equal to the length of the module part of QUALIFIED_PREFIX, since the short class name
// is found by skipping this many characters.
static const size_t QUALIFIED_MODULE_LENGTH = 7;  // "quazel."

// Null before initialisation and after teardown; otherwise this global owns a reference of its
// own, separate from the module's.
PyObject *QuazelError = nullptr;
// Maps a Python int code to its class. Non-null also means that the table has been registered, so
// a failed registration must set it back to null.
PyObject *QuazelErrorByCode = nullptr;

// ---------------------------------------------------------------------------------------------
// Helpers

// Writes the camel-case form of a macro name (NOMATCH -> Nomatch, UTF8_ERR1 -> Utf8Err1) into
// out, which must hold strlen(macro_name) + 1 bytes.
static void macro_name_to_camel(const char *macro_name, char *out)
{
    // 12 characters: sizeof counts the NUL as well.
    const size_t prefix_length = sizeof(ERROR_PREFIX) - 1;
    const char *source = macro_name;
    // A name without the prefix is not an error; it is converted from its first character.
    if (strncmp(source, ERROR_PREFIX, prefix_length) == 0) {
        source += prefix_length;
    }
    int capitalize_next = 1;
    for (; *source != '\0'; source++) {
        // The ctype functions are undefined for negative values, which a plain char could give.
        unsigned char c = (unsigned char)*source;
        // Underscores are dropped and other characters map one to one, so the output is never
        // longer than the input.
        if (c == '_') {
            capitalize_next = 1;
            continue;
        }
        // A digit is copied as it is but still clears the flag. In UTF8_ERR1 the U is kept, T and
        // F are lowered, 8 passes through, and the underscore makes the next E a capital:
        // Utf8Err1.
        if (isalpha(c)) {
            c = (unsigned char)(capitalize_next ? toupper(c) : tolower(c));
        }
        *out++ = (char)c;
        capitalize_next = 0;
    }
    *out = '\0';
}

// Creates the subclass of one row and registers it in the dict and on the module.
static int register_one_error_type(PyObject *module, const QuazelErrorInfo *info)
{
    // One buffer holds "quazel.QuazelError<Camel>"; the short name starts after "quazel.".
    size_t size = sizeof(QUALIFIED_PREFIX) + strlen(info->macro_name);
    // The size is an upper bound, with the NUL already counted in sizeof(QUALIFIED_PREFIX). For
    // PCRE2_ERROR_NOMATCH it is 19 + 19 = 38 bytes, while "quazel.QuazelErrorNomatch" needs 26,
    // because the macro prefix is dropped.
    char *qualified_name = (char *)quazel_malloc(size);
    if (qualified_name == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    // Copied without its NUL, so that the camel-case part continues the string;
    // macro_name_to_camel writes the terminator.
    memcpy(qualified_name, QUALIFIED_PREFIX, sizeof(QUALIFIED_PREFIX) - 1);
    macro_name_to_camel(info->macro_name, qualified_name + sizeof(QUALIFIED_PREFIX) - 1);
    // Points into qualified_name, so the buffer must not be freed before the class has been added
    // to the module.
    const char *short_name = qualified_name + QUALIFIED_MODULE_LENGTH;

    // These three are declared ahead of the first goto because C++ does not allow a jump past an
    // initialised variable into its scope; later locals sit in their own blocks for the same
    // reason.
    int stored_in_dict = 0;
    PyObject *code = nullptr;
    // PyErr_NewException wants a dotted name and takes the part before the last dot as __module__.
    // The base class must already exist here.
    PyObject *error_type = PyErr_NewException(qualified_name, QuazelError, nullptr);
    if (error_type == nullptr) {
        goto fail;
    }
    // Set on the class, so the code can be read without an instance. The same int object serves as
    // the dict key below.
    code = PyLong_FromLong(info->code);
    if (code == nullptr || PyObject_SetAttrString(error_type, "code", code) < 0) {
        goto fail;
    }
    {
        PyObject *macro = PyUnicode_FromString(info->macro_name);
        if (macro == nullptr) {
            goto fail;
        }
        int rc = PyObject_SetAttrString(error_type, "macro", macro);
        // Released before rc is tested, so that success and failure both drop the reference.
        Py_DECREF(macro);
        if (rc < 0) {
            goto fail;
        }
    }
    {
        // The first row of a code wins, so -53 raises the DEPTHLIMIT class.
        int present = PyDict_Contains(QuazelErrorByCode, code);
        if (present < 0) {
            goto fail;
        }
        // The second -53 row still gets its class, QuazelErrorRecursionlimit, on the module; it is
        // just not the one a raise picks.
        if (!present) {
            if (PyDict_SetItem(QuazelErrorByCode, code, error_type) < 0) {
                goto fail;
            }
            // Remembers that this call made the entry. Without it, undoing a failed duplicate row
            // would delete the class the earlier row registered.
            stored_in_dict = 1;
        }
    }
    if (PyModule_AddObjectRef(module, short_name, error_type) < 0) {
        if (stored_in_dict) {
            PyObject *saved_type, *saved_value, *saved_traceback;
            // The pending error is set aside because PyDict_DelItem should not run with an
            // exception set and could replace it. The caller then sees why adding to the module
            // failed, not a problem during the undo.
            PyErr_Fetch(&saved_type, &saved_value, &saved_traceback);
            if (PyDict_DelItem(QuazelErrorByCode, code) < 0) {
                PyErr_Clear();
            }
            PyErr_Restore(saved_type, saved_value, saved_traceback);
        }
        goto fail;
    }
    // The module, and the dict where an entry was made, hold their own references by now.
    Py_DECREF(code);
    Py_DECREF(error_type);
    quazel_free(qualified_name);
    return 0;

// Reached with an exception set. Either object may still be null, hence Py_XDECREF.
fail:
    Py_XDECREF(code);
    Py_XDECREF(error_type);
    quazel_free(qualified_name);
    return -1;
}

// Stops at the first failure. Classes already added to the module stay there; the caller discards
// the dict.
static int register_quazel_error_types(PyObject *module)
{
    // Table order matters, because the first row of a code decides which class is raised for it.
    for (size_t i = 0; i < quazel_error_info_count; i++) {
        if (register_one_error_type(module, &quazel_error_info_list[i]) < 0) {
            return -1;
        }
    }
    // Both -53 names get their constant.
    for (size_t i = 0; i < quazel_error_info_count; i++) {
        const QuazelErrorInfo *info = &quazel_error_info_list[i];
        // The constant keeps the full macro name, so it cannot collide with the class:
        // PCRE2_ERROR_NOMATCH is -1, QuazelErrorNomatch is the type.
        if (PyModule_AddIntConstant(module, info->macro_name, info->code) < 0) {
            return -1;
        }
    }
    return 0;
}

// The class raised for a code: 1 with a new reference in *out, 0 when the code has no class
// of its own, -1 with an exception set.
static int get_error_type_for_code(int error_code, PyObject **out)
{
    PyObject *key = PyLong_FromLong(error_code);
    if (key == nullptr) {
        return -1;
    }
    // PyDict_GetItemRef already follows the 1, 0, -1 convention promised above, and sets *out to
    // null when nothing is found.
    int rc = PyDict_GetItemRef(QuazelErrorByCode, key, out);
    Py_DECREF(key);
    return rc;
}

// str() of an error is its sentence: the arguments (context, message) read as the message
// alone; any other arguments as BaseException shows them (an error raised from Python code).
static PyObject *QuazelError_str(PyObject *self, PyObject *)
{
    PyObject *args = PyException_GetArgs(self);
    PyObject *result = nullptr;
    if (args != nullptr && PyTuple_GET_SIZE(args) == 2 &&
        PyUnicode_Check(PyTuple_GET_ITEM(args, 0)) && PyUnicode_Check(PyTuple_GET_ITEM(args, 1))) {
        // The new reference is taken before args is released, since the tuple may be the message's
        // last owner.
        result = Py_NewRef(PyTuple_GET_ITEM(args, 1));
    }
    Py_XDECREF(args);
    // Calls BaseException's slot directly: PyObject_Str(self) would come back to this method and
    // recurse without end.
    return result != nullptr ? result : ((PyTypeObject *)PyExc_BaseException)->tp_str(self);
}

// Static because the method descriptor keeps a pointer to this definition rather than a copy.
static PyMethodDef QuazelError_str_def = {"__str__", QuazelError_str, METH_NOARGS, nullptr};

static int set_error_str(PyObject *error_type)
{
    // Setting __str__ on the type also updates its str() slot, and subclasses created afterwards
    // inherit it, so one installation on the base class is enough.
    PyObject *method = PyDescr_NewMethod((PyTypeObject *)error_type, &QuazelError_str_def);
    if (method == nullptr) {
        return -1;
    }
    int rc = PyObject_SetAttrString(error_type, "__str__", method);
    Py_DECREF(method);
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Functions other files call

int quazel_error_init(PyObject *module)
{
    if (QuazelError == nullptr) {
        QuazelError = PyErr_NewExceptionWithDoc("quazel.QuazelError",
                                                "Exception raised for PCRE2-related errors.",
                                                nullptr, nullptr);
        if (QuazelError == nullptr) {
            return -1;
        }
        // A base class without its __str__ is dropped again, so that a later call starts afresh
        // instead of finding a half-prepared one.
        if (set_error_str(QuazelError) < 0) {
            Py_CLEAR(QuazelError);
            return -1;
        }
    }
    // A later execution of the module only gets the base class: the subclasses and constants
    // live on the module object of the first execution.
    if (QuazelErrorByCode == nullptr) {
        QuazelErrorByCode = PyDict_New();
        if (QuazelErrorByCode == nullptr) {
            return -1;
        }
        if (register_quazel_error_types(module) < 0) {
            // Back to null, or the next call would take the table for registered and skip it.
            Py_CLEAR(QuazelErrorByCode);
            return -1;
        }
    }
    if (PyModule_AddObjectRef(module, "QuazelError", QuazelError) < 0) {
        return -1;
    }
    return 0;
}

// Py_CLEAR nulls each global, so a later initialisation builds everything again and a raise in
// between gives the RuntimeError.
void quazel_error_teardown()
{
    Py_CLEAR(QuazelError);
    Py_CLEAR(QuazelErrorByCode);
}

// Returns with a Python exception set on every path, though after an internal failure it is that
// failure's exception rather than a QuazelError.
void raise_quazel_error(const char *context, int error_code, size_t error_offset)
{
    PCRE2_UCHAR buffer[256];
    int message_rc = pcre2_get_error_message(error_code, buffer, sizeof(buffer));
    // PCRE2 returns a negative value for a code it does not know and for a buffer that is too
    // small; both get the fixed text.
    const char *message = message_rc < 0 ? "unknown PCRE2 error" : (const char *)buffer;

    PyObject *error_type = nullptr;
    if (QuazelErrorByCode != nullptr) {
        int rc = get_error_type_for_code(error_code, &error_type);
        if (rc < 0) {
            return;
        }
    }
    // Null either because the dict does not exist or because the code has no row.
    if (error_type == nullptr) {
        if (QuazelError == nullptr) {
            PyErr_SetString(PyExc_RuntimeError, "quazel error types are not initialized");
            return;
        }
        // A new reference, so that this case and the dict lookup both leave one to release at the
        // end.
        error_type = Py_NewRef(QuazelError);
    }

    // The two strings become args in the order QuazelError_str relies on: context first, message
    // second.
    PyObject *instance = PyObject_CallFunction(error_type, "ss", context, message);
    if (instance == nullptr) {
        Py_DECREF(error_type);
        return;
    }
    // The attributes are a convenience; the exception itself must still be raised.
    PyObject *value = PyLong_FromLong(error_code);
    // The instance needs its own code because the base class, used for codes without a row, has no
    // such attribute.
    if (value == nullptr || PyObject_SetAttrString(instance, "code", value) < 0) {
        PyErr_Clear();
    }
    Py_XDECREF(value);
    // The offset is a size_t, which a long cannot hold in full on every platform.
    value = PyLong_FromSize_t(error_offset);
    if (value == nullptr || PyObject_SetAttrString(instance, "offset", value) < 0) {
        PyErr_Clear();
    }
    Py_XDECREF(value);

    // Takes its own references, so the local ones are released afterwards.
    PyErr_SetObject(error_type, instance);
    Py_DECREF(instance);
    Py_DECREF(error_type);
}
