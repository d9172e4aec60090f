/*
 * Turns a schema with references into a tree that holds the referenced documents too.
 * HydrateSchema charges the root document and calls Hydrate, which spawns one task per reference;
 * the task checks the bounds, fetches, charges and calls Hydrate again on what it fetched. One
 * Hydration is shared by the whole tree and carries the fetch permits and running totals, while a
 * Group joins the tasks of a single level. A failure cancels its own level and what runs below it,
 * then travels up as a wrapped error.
 */
#include <atomic>
#include <mutex>

#include "pkg/core/sprintf.h"
#include "pkg/schemaregistry/schema_registry.h"
#include "pkg/xsync/semaphore.h"
#include "pkg/xsync/weighted.h"

namespace vt::schemaregistry {
namespace {

// Shared by every level of one hydration.
struct Hydration {
  explicit Hydration(SchemaByVersionFunc f) : fetch(std::move(f)) {}
  SchemaByVersionFunc fetch;
  xsync::LocalSemaphore fetches{kMaxParallelReferenceFetches};
  std::atomic<int64_t> references{0};
  // Bytes of the documents taken in so far (DocumentBytes).
  std::atomic<int64_t> bytes{0};
};

// What a document brings into the hydrated schema: its text and its references' names and
// subjects.
int64_t DocumentBytes(const Schema& s) {
  int64_t n = static_cast<int64_t>(s.Schema.size());
  for (const SchemaRef& ref : s.References) {
    n += static_cast<int64_t>(ref.Name.size() + ref.Subject.size());
  }
  return n;
}

core::Error TooLarge() {
  return core::Errorf("%w: its documents exceed %d bytes", ErrSchemaTooLarge(), kMaxSchemaBytes);
}

// Charges a document as it arrives; an error once the schema's documents exceed the bound.
core::Error Charge(Hydration& h, const Schema& s) {
  const int64_t n = DocumentBytes(s);
  // fetch_add returns the total before this document, so n is added once more: with 90 bytes taken
  // and a bound of 100, a document of 20 gives 110 and is refused. The refused bytes stay counted,
  // so CheckBounds stops other tasks as well.
  if (h.bytes.fetch_add(n) + n > kMaxSchemaBytes) return TooLarge();
  return {};
}

// The (subject, version) pairs from the top level down to a reference.
using Path = std::vector<std::pair<std::string, int64_t>>;

// The tasks of one level: the first failure is kept and cancels the others.
struct Group {
  std::mutex mu;
  core::Error first;
  core::CancelFunc cancel;
  xsync::WaitGroup wg;

  void Fail(core::Error err) {
    {
      std::lock_guard lock(mu);
      if (!first) first = std::move(err);
    }
    // Called after the lock is released, so whatever the cancellation wakes can call Fail or First
    // without meeting a held mutex.
    cancel();
  }
  core::Error First() {
    std::lock_guard lock(mu);
    return first;
  }
};

core::Task<core::Result<HydratedSchema>> Hydrate(core::Context ctx, std::shared_ptr<Hydration> h,
                                                 Schema schema, Path path);

// Refuses a reference before it is fetched. The loop test looks along this path only, so two
// branches may name the same subject and version; that document is then fetched and charged twice.
core::Error CheckBounds(const Hydration& h, const SchemaRef& ref, const Path& path) {
  for (const auto& [subject, version] : path) {
    if (subject == ref.Subject && version == ref.Version) {
      return core::Errorf("schema references loop through subject %s and version %d", ref.Subject,
                          ref.Version);
    }
  }
  // The path is empty for the root's own references. With a limit of 2, the first two levels pass
  // and the third, whose path holds 2 pairs, is refused.
  if (path.size() >= static_cast<size_t>(kMaxReferenceDepth)) {
    return core::Errorf("schema references nest deeper than %d", kMaxReferenceDepth);
  }
  if (h.references.load() > kMaxReferencesPerSchema) {
    return core::Errorf("schema has more than %d references", kMaxReferencesPerSchema);
  }
  if (h.bytes.load() > kMaxSchemaBytes) return TooLarge();
  return {};
}

// Holds a permit for the fetch alone. Keeping it while the nested references hydrate could leave
// parents holding the permits their children wait for.
core::Task<core::Result<Schema>> FetchBounded(core::Context ctx, std::shared_ptr<Hydration> h,
                                              SchemaRef ref) {
  if (core::Error err = co_await h->fetches.Acquire(ctx, 1)) co_return err;
  core::Result<Schema> fetched = co_await h->fetch(ctx, ref.Subject, ref.Version);
  h->fetches.Release(1);
  co_return fetched;
}

core::Task<core::Error> HydrateReference(core::Context ctx, std::shared_ptr<Hydration> h,
                                         SchemaRef ref, Path path, SchemaReference& slot) {
  if (core::Error err = CheckBounds(*h, ref, path)) co_return err;
  core::Result<Schema> fetched = co_await FetchBounded(ctx, h, ref);
  if (!fetched.ok()) {
    co_return core::Errorf("failed to fetch schema for subject %s and version %d. Err: %w",
                           ref.Subject, ref.Version, fetched.error());
  }
  // A fetch can succeed after a sibling has failed; this stops it before its bytes are charged and
  // another level is spawned.
  if (core::Error err = ctx.Err()) co_return err;
  if (core::Error err = Charge(*h, *fetched)) co_return err;
  path.emplace_back(ref.Subject, ref.Version);
  core::Result<HydratedSchema> nested = co_await Hydrate(ctx, h, std::move(*fetched), path);
  if (!nested.ok()) {
    co_return core::Errorf("failed to hydrate schema for subject %s and version %d. Err: %w",
                           ref.Subject, ref.Version, nested.error());
  }
  slot.Schema = std::move(nested->Schema);
  slot.References = std::move(nested->References);
  // Moved last, because the error messages above still read ref.
  slot.Metadata = std::move(ref);
  co_return core::Error();
}

core::Task<void> HydrateTask(core::Context ctx, std::shared_ptr<Hydration> h,
                             std::shared_ptr<Group> g,
                             std::shared_ptr<std::vector<SchemaReference>> slots, size_t i,
                             SchemaRef ref, Path path) {
  core::Error err = co_await HydrateReference(ctx, h, std::move(ref), std::move(path), (*slots)[i]);
  if (err) g->Fail(std::move(err));
  // Done follows Fail, since Hydrate reads First as soon as the wait ends.
  g->wg.Done();
}

core::Task<core::Result<HydratedSchema>> Hydrate(core::Context ctx, std::shared_ptr<Hydration> h,
                                                 Schema schema, Path path) {
  h->references.fetch_add(static_cast<int64_t>(schema.References.size()));
  if (h->references.load() > kMaxReferencesPerSchema) {
    co_return core::Errorf("schema has more than %d references", kMaxReferencesPerSchema);
  }
  // Sized up front and filled by index: the tasks write separate elements without a lock, and the
  // references keep their order whichever fetch ends first.
  auto slots = std::make_shared<std::vector<SchemaReference>>(schema.References.size());
  auto g = std::make_shared<Group>();
  std::pair<core::Context, core::CancelFunc> group = core::WithCancel(ctx);
  // Set before the first Spawn, because a failing task calls it.
  g->cancel = group.second;
  g->wg.Add(static_cast<int64_t>(schema.References.size()));
  for (size_t i = 0; i < schema.References.size(); ++i) {
    core::Spawn(HydrateTask(group.first, h, g, slots, i, schema.References[i], path));
  }
  // Every task ends promptly once the group is cancelled, and the slots they write must stay
  // alive until then, so the wait does not follow the caller's context.
  co_await g->wg.Wait(core::Context::Background());
  group.second();
  if (core::Error err = g->First()) co_return err;
  HydratedSchema out;
  out.Schema = std::move(schema.Schema);
  out.References = std::move(*slots);
  co_return out;
}

}  // namespace

const core::Error& ErrSchemaTooLarge() {
  static const core::Error* e = new core::Error("schema too large");
  return *e;
}

core::Task<core::Result<HydratedSchema>> HydrateSchema(core::Context ctx,
                                                       SchemaByVersionFunc schema_by_version,
                                                       Schema schema) {
  auto h = std::make_shared<Hydration>(std::move(schema_by_version));
  // The root is charged here because Hydrate charges nothing itself; fetched documents are charged
  // in HydrateReference.
  if (core::Error err = Charge(*h, schema)) co_return err;
  co_return co_await Hydrate(std::move(ctx), std::move(h), std::move(schema), Path{});
}

}  // namespace vt::schemaregistry
