/*
 * Turns the elements of a Basic array into a libffi call. Each element becomes an int32_t, a
 * double or a pointer, and its type and address are collected in parallel vectors. The call is
 * prepared for the default ABI with the chosen result type. The raw result is then turned back
 * into an Integer, a Double or a String.
 */
#include "basic/backend/nativecall.h"

#include <ffi.h>

#include <cstddef>
#include <string>
#include <vector>

// The size is pinned because native routines reading through a Reference depend on the 16-byte
// layout the header describes.
static_assert(sizeof(TBasicValue) == 16, "the layout libraries see through a Reference");

namespace {

std::u16string Utf16Of(const TBasicValue& v) {
    const CString text = v.ToText();
    std::u16string out;
    out.reserve(static_cast<size_t>(text.GetLength()));
    // Each wide character is cut to its low 16 bits.
    for (int i = 0; i < text.GetLength(); ++i) out += static_cast<char16_t>(text[i] & 0xFFFF);
    return out;
}

}  // namespace

TBasicValue CallNativeFunction(void* function, const TBasicValue& arguments, int resultKind) {
    if (!function) return TBasicValue();
    const TBasicArray* array = arguments.Deref().GetArray();
    const int count = array ? array->GetCount() : 0;

    // What each argument passes, kept alive until the call returns.
    union Word {
        int32_t i;
        double d;
        const void* p;
    };
    // words is sized once, so the addresses handed to ffi_call never move.
    std::vector<Word> words(static_cast<size_t>(count));
    std::vector<ffi_type*> types;
    std::vector<void*> values;
    std::vector<std::u16string> strings;
    // The reserve covers one string per argument, so pushing never reallocates and the c_str
    // pointers already stored stay valid.
    strings.reserve(static_cast<size_t>(count));
    types.reserve(static_cast<size_t>(count));
    values.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        TBasicValue* cell = array->At(i);
        // A skipped cell pushes no type and no value, so the routine receives fewer arguments and
        // every later argument moves one place earlier.
        if (!cell) continue;
        Word& w = words[static_cast<size_t>(i)];
        if (cell->IsReference()) {
            w.p = cell->GetReference() ? &cell->Deref() : nullptr;
            types.push_back(&ffi_type_pointer);
        } else if (cell->IsInteger()) {
            w.i = cell->GetInteger();
            types.push_back(&ffi_type_sint32);
        } else if (cell->IsDouble()) {
            w.d = cell->GetDouble();
            types.push_back(&ffi_type_double);
        } else if (cell->IsString()) {
            strings.push_back(Utf16Of(*cell));
            w.p = strings.back().c_str();
            types.push_back(&ffi_type_pointer);
        } else {
            continue;  // arrays, objects, times: nothing is passed
        }
        values.push_back(&w);
    }

    ffi_type* returns = resultKind == 0   ? &ffi_type_sint32
                        : resultKind == 1 ? &ffi_type_double
                        : resultKind == 2 ? &ffi_type_pointer
                                          : &ffi_type_void;
    ffi_cif cif;
    if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, static_cast<unsigned>(types.size()), returns, types.data()) != FFI_OK)
        return TBasicValue();
    // Wide enough for every kind of result (libffi widens small integers to a register).
    union {
        ffi_arg integer;
        double d;
        void* p;
    } result{};
    ffi_call(&cif, FFI_FN(function), &result, values.data());

    switch (resultKind) {
    case 0:
        return TBasicValue(static_cast<int32_t>(result.integer));
    case 1:
        return TBasicValue(result.d);
    case 2: {
        std::wstring text;
        // A null result gives an empty String; otherwise each UTF-16 unit up to the zero becomes
        // one wide character.
        if (const char16_t* s = static_cast<const char16_t*>(result.p)) {
            for (; *s; ++s) text += static_cast<wchar_t>(*s);
        }
        TBasicValue v;
        v.SetString(CString(std::move(text)));
        return v;
    }
    default:
        return TBasicValue();
    }
}
