/*
 * Checks the code table against expectations written out by hand, so that a slip in the macro list
 * or in the conversion of names to messages shows up as a difference. One test walks all listed
 * codes, one covers zero and unlisted numbers, one compares selected descriptions word for word,
 * and one checks that identity, fields and the retriable flag survive wrapping. A new code in the
 * list needs a row in kRows, and also an entry in the expected set if it is retriable.
 */
#include "zolvane/pkg/kerr/kerr.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "pkg/core/sprintf.h"

namespace zolvane::kerr {
namespace {

// One expected record, filled by position from the braces below, so the field order matters. The
// description is left out and is checked separately for selected codes.
struct Row {
  int16_t code;
  // A plain C string; comparing it with the record's std::string compares the characters, not the
  // pointers.
  const char* message;
  bool retriable;
};

// Every known code with its protocol name and retriable flag, written out independently of the
// table in kerr.h.
const Row kRows[] = {
    {-1, "UNKNOWN_SERVER_ERROR", false},
    {1, "OFFSET_OUT_OF_RANGE", false},
    {2, "CORRUPT_MESSAGE", true},
    {3, "UNKNOWN_TOPIC_OR_PARTITION", true},
    {4, "INVALID_FETCH_SIZE", false},
    {5, "LEADER_NOT_AVAILABLE", true},
    {6, "NOT_LEADER_FOR_PARTITION", true},
    {7, "REQUEST_TIMED_OUT", true},
    {8, "BROKER_NOT_AVAILABLE", true},
    {9, "REPLICA_NOT_AVAILABLE", true},
    {10, "MESSAGE_TOO_LARGE", false},
    {11, "STALE_CONTROLLER_EPOCH", false},
    {12, "OFFSET_METADATA_TOO_LARGE", false},
    {13, "NETWORK_EXCEPTION", true},
    {14, "COORDINATOR_LOAD_IN_PROGRESS", true},
    {15, "COORDINATOR_NOT_AVAILABLE", true},
    {16, "NOT_COORDINATOR", true},
    {17, "INVALID_TOPIC_EXCEPTION", false},
    {18, "RECORD_LIST_TOO_LARGE", false},
    {19, "NOT_ENOUGH_REPLICAS", true},
    {20, "NOT_ENOUGH_REPLICAS_AFTER_APPEND", true},
    {21, "INVALID_REQUIRED_ACKS", false},
    {22, "ILLEGAL_GENERATION", false},
    {23, "INCONSISTENT_GROUP_PROTOCOL", false},
    {24, "INVALID_GROUP_ID", false},
    {25, "UNKNOWN_MEMBER_ID", false},
    {26, "INVALID_SESSION_TIMEOUT", false},
    {27, "REBALANCE_IN_PROGRESS", false},
    {28, "INVALID_COMMIT_OFFSET_SIZE", false},
    {29, "TOPIC_AUTHORIZATION_FAILED", false},
    {30, "GROUP_AUTHORIZATION_FAILED", false},
    {31, "CLUSTER_AUTHORIZATION_FAILED", false},
    {32, "INVALID_TIMESTAMP", false},
    {33, "UNSUPPORTED_SASL_MECHANISM", false},
    {34, "ILLEGAL_SASL_STATE", false},
    {35, "UNSUPPORTED_VERSION", false},
    {36, "TOPIC_ALREADY_EXISTS", false},
    {37, "INVALID_PARTITIONS", false},
    {38, "INVALID_REPLICATION_FACTOR", false},
    {39, "INVALID_REPLICA_ASSIGNMENT", false},
    {40, "INVALID_CONFIG", false},
    {41, "NOT_CONTROLLER", true},
    {42, "INVALID_REQUEST", false},
    {43, "UNSUPPORTED_FOR_MESSAGE_FORMAT", false},
    {44, "POLICY_VIOLATION", false},
    {45, "OUT_OF_ORDER_SEQUENCE_NUMBER", false},
    {46, "DUPLICATE_SEQUENCE_NUMBER", false},
    {47, "INVALID_PRODUCER_EPOCH", false},
    {48, "INVALID_TXN_STATE", false},
    {49, "INVALID_PRODUCER_ID_MAPPING", false},
    {50, "INVALID_TRANSACTION_TIMEOUT", false},
    {51, "CONCURRENT_TRANSACTIONS", false},
    {52, "TRANSACTION_COORDINATOR_FENCED", false},
    {53, "TRANSACTIONAL_ID_AUTHORIZATION_FAILED", false},
    {54, "SECURITY_DISABLED", false},
    {55, "OPERATION_NOT_ATTEMPTED", false},
    {56, "KAFKA_STORAGE_ERROR", true},
    {57, "LOG_DIR_NOT_FOUND", false},
    {58, "SASL_AUTHENTICATION_FAILED", false},
    {59, "UNKNOWN_PRODUCER_ID", false},
    {60, "REASSIGNMENT_IN_PROGRESS", false},
    {61, "DELEGATION_TOKEN_AUTH_DISABLED", false},
    {62, "DELEGATION_TOKEN_NOT_FOUND", false},
    {63, "DELEGATION_TOKEN_OWNER_MISMATCH", false},
    {64, "DELEGATION_TOKEN_REQUEST_NOT_ALLOWED", false},
    {65, "DELEGATION_TOKEN_AUTHORIZATION_FAILED", false},
    {66, "DELEGATION_TOKEN_EXPIRED", false},
    {67, "INVALID_PRINCIPAL_TYPE", false},
    {68, "NON_EMPTY_GROUP", false},
    {69, "GROUP_ID_NOT_FOUND", false},
    {70, "FETCH_SESSION_ID_NOT_FOUND", true},
    {71, "INVALID_FETCH_SESSION_EPOCH", true},
    {72, "LISTENER_NOT_FOUND", true},
    {73, "TOPIC_DELETION_DISABLED", false},
    {74, "FENCED_LEADER_EPOCH", true},
    {75, "UNKNOWN_LEADER_EPOCH", true},
    {76, "UNSUPPORTED_COMPRESSION_TYPE", false},
    {77, "STALE_BROKER_EPOCH", false},
    {78, "OFFSET_NOT_AVAILABLE", true},
    {79, "MEMBER_ID_REQUIRED", false},
    {80, "PREFERRED_LEADER_NOT_AVAILABLE", true},
    {81, "GROUP_MAX_SIZE_REACHED", false},
    {82, "FENCED_INSTANCE_ID", false},
    {83, "ELIGIBLE_LEADERS_NOT_AVAILABLE", true},
    {84, "ELECTION_NOT_NEEDED", true},
    {85, "NO_REASSIGNMENT_IN_PROGRESS", false},
    {86, "GROUP_SUBSCRIBED_TO_TOPIC", false},
    {87, "INVALID_RECORD", false},
    {88, "UNSTABLE_OFFSET_COMMIT", true},
    {89, "THROTTLING_QUOTA_EXCEEDED", true},
    {90, "PRODUCER_FENCED", false},
    {91, "RESOURCE_NOT_FOUND", false},
    {92, "DUPLICATE_RESOURCE", false},
    {93, "UNACCEPTABLE_CREDENTIAL", false},
    {94, "INCONSISTENT_VOTER_SET", false},
    {95, "INVALID_UPDATE_VERSION", false},
    {96, "FEATURE_UPDATE_FAILED", false},
    {97, "PRINCIPAL_DESERIALIZATION_FAILURE", false},
    {98, "SNAPSHOT_NOT_FOUND", false},
    {99, "POSITION_OUT_OF_RANGE", false},
    {100, "UNKNOWN_TOPIC_ID", true},
    {101, "DUPLICATE_BROKER_REGISTRATION", false},
    {102, "BROKER_ID_NOT_REGISTERED", false},
    {103, "INCONSISTENT_TOPIC_ID", true},
    {104, "INCONSISTENT_CLUSTER_ID", false},
    {105, "TRANSACTIONAL_ID_NOT_FOUND", false},
    {106, "FETCH_SESSION_TOPIC_ID_ERROR", true},
    {107, "INELIGIBLE_REPLICA", false},
    {108, "NEW_LEADER_ELECTED", false},
    {109, "OFFSET_MOVED_TO_TIERED_STORAGE", false},
    {110, "FENCED_MEMBER_EPOCH", false},
    {111, "UNRELEASED_INSTANCE_ID", false},
    {112, "UNSUPPORTED_ASSIGNOR", false},
    {113, "STALE_MEMBER_EPOCH", false},
    {114, "MISMATCHED_ENDPOINT_TYPE", false},
    {115, "UNSUPPORTED_ENDPOINT_TYPE", false},
    {116, "UNKNOWN_CONTROLLER_ID", false},
};

// Walks from the expected rows to the table, so a code is covered here only once it has a row in
// kRows.
TEST(Kerr, EveryCodeHasItsRecord) {
  // Gathers the codes whose expected row is retriable, for the comparison after the loop.
  std::set<int16_t> retriable;
  for (const Row& row : kRows) {
    // Adds the current code to any failure message in this iteration; otherwise a failure would
    // not say which row it came from.
    SCOPED_TRACE(row.code);
    vt::core::Error err = ErrorForCode(row.code);
    const Error* rec = As(err);
    // Uses ASSERT because the lines below dereference rec; a null here must end the test.
    ASSERT_NE(rec, nullptr);
    // This is the check that notices a code missing from the table. ErrorForCode() would then fall
    // back to the record for -1, which is not null and so passes the assertion above.
    EXPECT_EQ(rec->Code, row.code);
    // Exercises the split of the name into words, for example InvalidProducerIDMapping against
    // "INVALID_PRODUCER_ID_MAPPING".
    EXPECT_EQ(rec->Message, row.message);
    EXPECT_EQ(rec->Retriable, row.retriable);
    // Asks the same question through the public helper, which finds the record itself instead of
    // using rec.
    EXPECT_EQ(IsRetriable(err), row.retriable);
    EXPECT_FALSE(rec->Description.empty());
    // Pins the format of the whole text: message, colon, one space, description. The description
    // comes from the record, so this checks how the parts are joined and not their wording.
    EXPECT_EQ(err.message(), std::string(row.message) + ": " + rec->Description);
    // The lookup hands out one shared record per code.
    EXPECT_TRUE(err.SameAs(ErrorForCode(row.code)));
    // Uses the expected flag and not the record's; the two have already been compared above.
    if (row.retriable) retriable.insert(row.code);
  }
  // States the 29 retriable codes a second time as a plain set. Since the loop ties each record to
  // its row, changing a flag in both the list and kRows still fails here until this set is changed
  // too.
  EXPECT_EQ(retriable,
            (std::set<int16_t>{2,  3,  5,  6,  7,  8,  9,  13, 14, 15, 16, 19,  20,  41, 56,
                               70, 71, 72, 74, 75, 78, 80, 83, 84, 88, 89, 100, 103, 106}));
}

// Covers the two paths of ErrorForCode() that do not return a code's own record: no error for zero
// and the fallback for unlisted numbers.
TEST(Kerr, UnknownAndZeroCodes) {
  // An empty error converts to false, which is how callers recognise success.
  EXPECT_FALSE(ErrorForCode(0));
  // Takes the nearest unlisted number on each side of the list, 117 above 116 and -2 below -1, and
  // both ends of the int16_t range.
  for (int16_t code : {int16_t{117}, int16_t{32767}, int16_t{-2}, int16_t{-32768}}) {
    vt::core::Error err = ErrorForCode(code);
    // Requires the very value the accessor returns, not merely an equal text, so that callers can
    // compare by identity after the fallback too.
    EXPECT_TRUE(err.SameAs(UnknownServerError())) << code;
    // The record reports -1 and not the number that was passed in.
    EXPECT_EQ(As(err)->Code, -1);
  }
}

// Compares descriptions with separately written copies. Among them are long ones joined from
// several literals, where a lost space would show, and ones that end without a full stop.
TEST(Kerr, ListedDescriptions) {
  struct {
    // A reference is enough here, because each accessor returns a value that lives for the whole
    // process.
    const vt::core::Error& err;
    const char* description;
  } cases[] = {
      {NotLeaderForPartition(), "This server is not the leader for that topic-partition."},
      {ReplicaNotAvailable(), "The replica is not available for the requested topic-partition."},
      {InvalidGroupID(), "The configured groupID is invalid."},
      {TopicAuthorizationFailed(),
       "Not authorized to access topics: [Topic authorization failed.]"},
      {GroupAuthorizationFailed(), "Not authorized to access group: Group authorization failed."},
      {UnknownProducerID(),
       "This exception is raised by the broker if it could not locate the producer metadata "
       "associated with the producerID in question. This could happen if, for instance, the "
       "producer's records were deleted because their retention time had elapsed. Once the last "
       "records of the producerID are removed, the producer's metadata is removed from the "
       "broker, and future appends by the producer will return this exception."},
      {FencedLeaderEpoch(),
       "The leader epoch in the request is older than the epoch on the broker"},
      {UnknownLeaderEpoch(),
       "The leader epoch in the request is newer than the epoch on the broker"},
      {StaleBrokerEpoch(), "Broker epoch has changed"},
      {OffsetNotAvailable(),
       "The leader high watermark has not caught up from a recent leader election so the offsets "
       "cannot be guaranteed to be monotonically increasing"},
      {MemberIDRequired(),
       "The group member needs to have a valid member id before actually entering a consumer "
       "group"},
      {PreferredLeaderNotAvailable(), "The preferred leader was not available"},
      {GroupMaxSizeReached(), "The consumer group has reached its max size"},
      {EligibleLeadersNotAvailable(), "Eligible topic partition leaders are not available"},
      {ElectionNotNeeded(), "Leader election not needed for topic partition"},
      {UnknownControllerID(), "This controller ID is not known"},
  };
  // As() can be dereferenced directly because each error in the table above comes from an accessor
  // and so carries a record.
  for (const auto& c : cases) EXPECT_EQ(As(c.err)->Description, c.description);
  // Spells out one complete text, so the format is also fixed without being rebuilt from the
  // record's own fields.
  EXPECT_EQ(ErrorForCode(16).message(), "NOT_COORDINATOR: This is not the correct coordinator.");
  // The lookup by number and the accessor by name must lead to the same record, since callers get
  // errors from the first and compare them with the second.
  EXPECT_TRUE(ErrorForCode(16).SameAs(NotCoordinator()));
}

// Checks that wrapping hides neither the identity nor the fields of a record, and that errors
// without a record are handled as well.
TEST(Kerr, IdentityAndRetriableThroughWrapping) {
  // Puts the record for code 6 under two layers of %w, so that a search looking only at the
  // outermost error or one level below would fail.
  vt::core::Error wrapped =
      vt::core::Errorf("outer: %w", vt::core::Errorf("inner: %w", ErrorForCode(6)));
  EXPECT_TRUE(vt::core::Is(wrapped, NotLeaderForPartition()));
  // The counterpart to the match above: NotCoordinator() also carries a record and is also
  // retriable, so Is() has to tell records apart and not just find one.
  EXPECT_FALSE(vt::core::Is(wrapped, NotCoordinator()));
  EXPECT_TRUE(IsRetriable(wrapped));
  // Reads a field through both layers, which shows that As() reaches the record for code 6 itself.
  EXPECT_EQ(As(wrapped)->Code, 6);

  // Here a record is found and its flag is false, so the result comes from the second half of the
  // condition in IsRetriable().
  EXPECT_FALSE(IsRetriable(vt::core::Errorf("x: %w", RebalanceInProgress())));
  // An error made from plain text has no record to find, and the answer must be false without
  // dereferencing anything.
  EXPECT_FALSE(IsRetriable(vt::core::Error("not a kafka error")));
  // The empty error, which stands for success, must also be accepted and give false, so callers
  // need not test for it first.
  EXPECT_FALSE(IsRetriable(vt::core::Error()));
}

}  // namespace
}  // namespace zolvane::kerr
