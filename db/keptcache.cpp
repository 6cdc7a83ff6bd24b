#include "db/keptcache.h"

#include <atomic>

namespace {

// Counts the changes of table shapes made by any connection of the program: a kept statement
// must not outlive one (PostgreSQL refuses it; Qt's SQLite driver misreads its new columns).
std::atomic<unsigned> gSchemaGeneration{0};

// More shapes than this are not expected of the program; past it the cache starts afresh.
constexpr qsizetype kMaxKept = 128;

}  // namespace

void KeptCache::noteSchemaChange() {
    ++gSchemaGeneration;
}

bool KeptCache::followSchemaGeneration() {
    const unsigned generation = gSchemaGeneration.load(std::memory_order_relaxed);
    if (generation == m_schemaGeneration) return false;
    forget();
    m_schemaGeneration = generation;
    return true;
}

KeptCache::Found KeptCache::find(const QString& shape, std::shared_ptr<CachedQuery>* kept) const {
    const auto it = m_cache.constFind(shape);
    if (it != m_cache.constEnd()) {
        if (kept) *kept = *it;
        return (*it)->busy ? Found::Busy : Found::Idle;
    }
    return m_uncached.contains(shape) ? Found::Refused : Found::Absent;
}

std::shared_ptr<CachedQuery> KeptCache::prepare(const QSqlDatabase& db, const QString& shape,
                                                const QString& text, bool fixedRecord,
                                                bool forwardOnly) {
    if (m_cache.size() >= kMaxKept) forget();
    auto c = std::make_shared<CachedQuery>();
    c->query = QSqlQuery(db);
    c->fixedRecord = fixedRecord;
    c->query.setForwardOnly(forwardOnly);
    if (!c->query.prepare(text)) {
        m_uncached.insert(shape);
        return nullptr;
    }
    m_cache.insert(shape, c);
    return c;
}

void KeptCache::forget() {
    m_retired.removeIf([](const std::weak_ptr<CachedQuery>& w) { return w.expired(); });
    for (auto& c : m_cache)
        if (c->busy) m_retired.append(c);
    m_cache.clear();
    m_uncached.clear();
}

void KeptCache::drop(bool busyReadOn) {
    auto end = [busyReadOn](const std::shared_ptr<CachedQuery>& c) {
        if (c->busy && busyReadOn) return;
        if (c->busy) c->query.finish();
        c->dead = true;
    };
    for (auto& c : m_cache) end(c);
    for (const auto& w : m_retired)
        if (auto c = w.lock()) end(c);
    m_retired.clear();
    m_cache.clear();
    m_uncached.clear();
}
