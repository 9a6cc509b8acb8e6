// TBasicNameMap: the name-keyed tables of Basic (symbols, modules, libraries). Names match
// without regard to case by the station's one folding rule; the map owns its entries and walks
// them in the order they were added, so that "map order" is the same on every run.
#pragma once
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text/strings.h"

template <class T>
class TBasicNameMap {
public:
    struct Entry {
        CString name;  // as first added
        std::unique_ptr<T> value;
    };

    TBasicNameMap() = default;
    TBasicNameMap(const TBasicNameMap&) = delete;
    TBasicNameMap& operator=(const TBasicNameMap&) = delete;

    int GetCount() const { return static_cast<int>(m_Entries.size()); }
    bool IsEmpty() const { return m_Entries.empty(); }

    T* Lookup(const CString& name) const {
        auto it = m_Index.find(Fold(name));
        return it == m_Index.end() ? nullptr : m_Entries[it->second].value.get();
    }
    // Adds the entry under the name and takes it; false (and the entry deleted) when the
    // name is taken.
    bool Add(const CString& name, std::unique_ptr<T> value) {
        auto [it, added] = m_Index.emplace(Fold(name), m_Entries.size());
        if (!added) return false;
        m_Entries.push_back(Entry{name, std::move(value)});
        return true;
    }
    // Adds the entry, or puts it in place of the one of that name (deleting that one; the
    // place in the order stays).
    void Set(const CString& name, std::unique_ptr<T> value) {
        auto [it, added] = m_Index.emplace(Fold(name), m_Entries.size());
        if (added) {
            m_Entries.push_back(Entry{name, std::move(value)});
        } else {
            m_Entries[it->second].value = std::move(value);
        }
    }
    // Deletes the entries for which pred(value) holds; the others keep their order.
    template <class P>
    void RemoveIf(P pred) {
        std::vector<Entry> kept;
        for (Entry& e : m_Entries)
            if (!pred(*e.value)) kept.push_back(std::move(e));
        m_Entries = std::move(kept);
        m_Index.clear();
        for (size_t i = 0; i < m_Entries.size(); ++i) m_Index.emplace(Fold(m_Entries[i].name), i);
    }
    // Deletes every entry.
    void RemoveAll() {
        m_Index.clear();
        m_Entries.clear();
    }

    // In the order of adding.
    auto begin() const { return m_Entries.begin(); }
    auto end() const { return m_Entries.end(); }

private:
    static std::wstring Fold(const CString& name) {
        std::wstring k = name.str();
        for (auto& c : k) c = FoldUpper(c);
        return k;
    }

    std::vector<Entry> m_Entries;
    std::unordered_map<std::wstring, size_t> m_Index;
};
