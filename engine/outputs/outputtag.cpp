/*
 * Keeps two lists in step. Each tag sits in its provider's m_Tags, which it joins in its
 * constructor and leaves in its destructor, and in its output's m_OutputTags, which is filled by
 * whoever asked CreateTag. Providers register with g_outputTagProviders, which a new output asks
 * for tags under the list's critical section. A provider can also add its tag to every existing
 * output, or take its tag out of all of them. Removal from an output happens under the output's
 * execute lock, so a tag is never deleted while it is being handed a reading.
 */
#include "engine/outputs/outputtag.h"

#include <algorithm>

#include "engine/core/measurement.h"
#include "engine/outputs/output.h"

// ======================= TOutputTag =======================

TOutputTag::TOutputTag(TOutput& output, TOutputTagProvider& provider) : m_Output(output), m_Provider(provider) {
    // The provider's list is not locked here; the concrete provider guards it.
    m_Provider.m_Tags.push_back(this);
}

TOutputTag::~TOutputTag() {
    auto& tags = m_Provider.m_Tags;
    auto it = std::find(tags.begin(), tags.end(), this);
    // Only the first entry is erased; a tag missing from the list is ignored.
    if (it != tags.end()) tags.erase(it);
}

CString TOutputTag::GetFullName() { return m_Output.GetFullName(); }

// ======================= TOutputTagProvider =======================

namespace {

// This provider's tag on the output, or null; an output holds at most one per provider, so the
// first match is the only one.
TOutputTag* TagOf(const TOutput& output, const TOutputTagProvider* provider) {
    for (TOutputTag* tag : output.m_OutputTags)
        if (&tag->GetProvider() == provider) return tag;
    return nullptr;
}

}  // namespace

TOutputTagProvider::TOutputTagProvider() = default;

// Only unregisters; tags still held by outputs are untouched, so DeleteTags has to run before
// this.
TOutputTagProvider::~TOutputTagProvider() { g_outputTagProviders.Remove(this); }

void TOutputTagProvider::Register() { g_outputTagProviders.Add(this); }

void TOutputTagProvider::CreateTags() {
    for (TMeasurement* m : Measurements) {
        // Null measurements and null outputs are skipped.
        if (!m) continue;
        for (TOutput* output : m->m_Outputs) {
            // A second call must not give an output a second tag: each reading would go twice.
            if (!output || TagOf(*output, this)) continue;
            // A null result from CreateTag leaves the output without this provider's tag.
            if (TOutputTag* tag = CreateTag(*output)) output->m_OutputTags.push_back(tag);
        }
    }
}

void TOutputTagProvider::DeleteTags() {
    for (TMeasurement* m : Measurements) {
        if (!m) continue;
        for (TOutput* output : m->m_Outputs) {
            if (!output) continue;
            TOutputTag* tag = TagOf(*output, this);
            if (!tag) continue;
            // Never while the output hands the tag a reading.
            output->LockExecute(INFINITE);
            auto& tags = output->m_OutputTags;
            // Taken out of the output's list before the delete, so the list never holds a freed
            // pointer; the destructor then removes it from m_Tags.
            tags.erase(std::find(tags.begin(), tags.end(), tag));
            delete tag;
            output->UnlockExecute();
        }
    }
}

// ======================= TOutputTagProviders =======================

TOutputTagProviders::TOutputTagProviders() = default;

TOutputTagProviders::~TOutputTagProviders() = default;

void TOutputTagProviders::Add(TOutputTagProvider* provider) {
    if (!provider) return;
    TCriticalLock g(m_cs);
    // Registered once, however often the provider asks.
    if (std::find(m_Providers.begin(), m_Providers.end(), provider) == m_Providers.end())
        m_Providers.push_back(provider);
}

void TOutputTagProviders::Remove(TOutputTagProvider* provider) {
    TCriticalLock g(m_cs);
    auto it = std::find(m_Providers.begin(), m_Providers.end(), provider);
    if (it != m_Providers.end()) m_Providers.erase(it);
}

// No check for an existing tag here, unlike TOutputTagProvider::CreateTags: every call adds one
// tag per provider that returns one.
void TOutputTagProviders::CreateTags(TOutput& output) {
    TCriticalLock g(m_cs);
    for (TOutputTagProvider* provider : m_Providers)
        if (TOutputTag* tag = provider->CreateTag(output)) output.m_OutputTags.push_back(tag);
}

int TOutputTagProviders::GetCount() {
    TCriticalLock g(m_cs);
    return static_cast<int>(m_Providers.size());
}

TOutputTagProvider* TOutputTagProviders::GetAt(int index) {
    TCriticalLock g(m_cs);
    // An index out of range gives null; GetCount and GetAt lock separately, so a provider removed
    // between the two calls also shows up as null.
    if (index < 0 || index >= static_cast<int>(m_Providers.size())) return nullptr;
    return m_Providers[static_cast<size_t>(index)];
}
