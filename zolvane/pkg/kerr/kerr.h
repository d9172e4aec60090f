/*
 * Keeps the protocol's error codes in one macro list and offers lookup by number, access by name
 * and inspection of an error already in hand. The list is expanded here into accessor declarations
 * and in kerr.cc into the table and the accessor definitions, so one row supplies the record, the
 * accessor and the lookup result together. A typical caller turns a response's code into an error
 * with ErrorForCode(), passes it up, possibly wrapped, and later asks IsRetriable() or compares it
 * with a named accessor.
 */
#pragma once

// The error codes of the Kafka protocol that a broker can put into a response. Each known code
// has one immutable record, shared by identity: ErrorForCode hands out that record, so callers
// compare with vt::core::Is(err, kerr::NotCoordinator()) through any number of wrapping layers,
// and read its fields with kerr::As(err).

#include <cstdint>
#include <string>

#include "pkg/core/error.h"

namespace zolvane::kerr {

// The record of one code; carried as the payload of the error value that stands for it. The
// error's text is "<Message>: <Description>".
struct Error final : vt::core::ErrorPayload {
  // Computed from the name column of the list by MessageFromName(), so the spelling of a row's
  // name decides this text. UnsupportedSaslMechanism gives "UNSUPPORTED_SASL_MECHANISM", whereas
  // writing SASL in capitals would give "S_A_S_L". Acronyms other than ID therefore have to be
  // written with one capital, as Sasl and Txn are. Renaming a row changes both the accessor and
  // this text.
  std::string Message;  // the upper-case protocol name, e.g. "UNKNOWN_TOPIC_OR_PARTITION"
  // Signed, because the list includes -1. Records in the table hold -1 or 1 to 116; the default 0
  // lasts only until Make() sets the field, and no row may use 0 because ErrorForCode() returns
  // before the lookup for it. For an unlisted code the number received is not kept:
  // ErrorForCode(117) leads to the record whose Code is -1, so a caller who wants to log the
  // original number must do so before converting it.
  int16_t Code = 0;
  // Copied from the third column of the list and fixed per code, whatever request was sent. What
  // counts is the unchanged request: StaleMemberEpoch is false although its description speaks of
  // retrying, because the member first needs its updated epoch, and RebalanceInProgress is false
  // because a rejoin is needed. Unlisted codes take the record for -1 and so read false. A change
  // to this column also has to be made in the expected rows and the expected set in kerr_test.cc.
  bool Retriable = false;  // a retry of the same request can succeed
  // Taken verbatim from the last column of the list, including whether it ends in a full stop; the
  // tests compare several of these strings exactly. Long descriptions are written as adjacent
  // literals that the compiler joins without adding anything, so each piece but the last needs its
  // own trailing space. Commas inside the quotes do not split the macro argument. The text is also
  // the second half of the error's message, after "<Message>: ".
  std::string Description;
};

// Every known code: X(code, name, retriable, description). The names give the messages: split
// before every capital letter ("ID" is one word), upper-cased and joined with underscores.
#define ZOLVANE_KERR_CODES(X)                                                                      \
  X(-1, UnknownServerError, false,                                                                 \
    "The server experienced an unexpected error when processing the request.")                     \
  X(1, OffsetOutOfRange, false,                                                                    \
    "The requested offset is not within the range of offsets maintained by the server.")           \
  X(2, CorruptMessage, true,                                                                       \
    "This message has failed its CRC checksum, exceeds the valid size, has a null key for a "      \
    "compacted topic, or is otherwise corrupt.")                                                   \
  X(3, UnknownTopicOrPartition, true, "This server does not host this topic-partition.")           \
  X(4, InvalidFetchSize, false, "The requested fetch size is invalid.")                            \
  X(5, LeaderNotAvailable, true,                                                                   \
    "There is no leader for this topic-partition as we are in the middle of a leadership "         \
    "election.")                                                                                   \
  X(6, NotLeaderForPartition, true, "This server is not the leader for that topic-partition.")     \
  X(7, RequestTimedOut, true, "The request timed out.")                                            \
  X(8, BrokerNotAvailable, true, "The broker is not available.")                                   \
  X(9, ReplicaNotAvailable, true,                                                                  \
    "The replica is not available for the requested topic-partition.")                             \
  X(10, MessageTooLarge, false,                                                                    \
    "The request included a message larger than the max message size the server will accept.")     \
  X(11, StaleControllerEpoch, false, "The controller moved to another broker.")                    \
  X(12, OffsetMetadataTooLarge, false, "The metadata field of the offset request was too large.")  \
  X(13, NetworkException, true, "The server disconnected before a response was received.")         \
  X(14, CoordinatorLoadInProgress, true,                                                           \
    "The coordinator is loading and hence can't process requests.")                                \
  X(15, CoordinatorNotAvailable, true, "The coordinator is not available.")                        \
  X(16, NotCoordinator, true, "This is not the correct coordinator.")                              \
  X(17, InvalidTopicException, false,                                                              \
    "The request attempted to perform an operation on an invalid topic.")                          \
  X(18, RecordListTooLarge, false,                                                                 \
    "The request included message batch larger than the configured segment size on the server.")   \
  X(19, NotEnoughReplicas, true,                                                                   \
    "Messages are rejected since there are fewer in-sync replicas than required.")                 \
  X(20, NotEnoughReplicasAfterAppend, true,                                                        \
    "Messages are written to the log, but to fewer in-sync replicas than required.")               \
  X(21, InvalidRequiredAcks, false,                                                                \
    "Produce request specified an invalid value for required acks.")                               \
  X(22, IllegalGeneration, false, "Specified group generation id is not valid.")                   \
  X(23, InconsistentGroupProtocol, false,                                                          \
    "The group member's supported protocols are incompatible with those of existing members or "   \
    "first group member tried to join with empty protocol type or empty protocol list.")           \
  X(24, InvalidGroupID, false, "The configured groupID is invalid.")                               \
  X(25, UnknownMemberID, false, "The coordinator is not aware of this member.")                    \
  X(26, InvalidSessionTimeout, false,                                                              \
    "The session timeout is not within the range allowed by the broker (as configured by "         \
    "group.min.session.timeout.ms and group.max.session.timeout.ms).")                             \
  X(27, RebalanceInProgress, false, "The group is rebalancing, so a rejoin is needed.")            \
  X(28, InvalidCommitOffsetSize, false, "The committing offset data size is not valid.")           \
  X(29, TopicAuthorizationFailed, false,                                                           \
    "Not authorized to access topics: [Topic authorization failed.]")                              \
  X(30, GroupAuthorizationFailed, false,                                                           \
    "Not authorized to access group: Group authorization failed.")                                 \
  X(31, ClusterAuthorizationFailed, false, "Cluster authorization failed.")                        \
  X(32, InvalidTimestamp, false, "The timestamp of the message is out of acceptable range.")       \
  X(33, UnsupportedSaslMechanism, false,                                                           \
    "The broker does not support the requested SASL mechanism.")                                   \
  X(34, IllegalSaslState, false, "Request is not valid given the current SASL state.")             \
  X(35, UnsupportedVersion, false, "The version of API is not supported.")                         \
  X(36, TopicAlreadyExists, false, "Topic with this name already exists.")                         \
  X(37, InvalidPartitions, false, "Number of partitions is below 1.")                              \
  X(38, InvalidReplicationFactor, false,                                                           \
    "Replication factor is below 1 or larger than the number of available brokers.")               \
  X(39, InvalidReplicaAssignment, false, "Replica assignment is invalid.")                         \
  X(40, InvalidConfig, false, "Configuration is invalid.")                                         \
  X(41, NotController, true, "This is not the correct controller for this cluster.")               \
  X(42, InvalidRequest, false,                                                                     \
    "This most likely occurs because of a request being malformed by the client library or the "   \
    "message was sent to an incompatible broker. See the broker logs for more details.")           \
  X(43, UnsupportedForMessageFormat, false,                                                        \
    "The message format version on the broker does not support the request.")                      \
  X(44, PolicyViolation, false, "Request parameters do not satisfy the configured policy.")        \
  X(45, OutOfOrderSequenceNumber, false, "The broker received an out of order sequence number.")   \
  X(46, DuplicateSequenceNumber, false, "The broker received a duplicate sequence number.")        \
  X(47, InvalidProducerEpoch, false, "Producer attempted to produce with an old epoch.")           \
  X(48, InvalidTxnState, false,                                                                    \
    "The producer attempted a transactional operation in an invalid state.")                       \
  X(49, InvalidProducerIDMapping, false,                                                           \
    "The producer attempted to use a producer id which is not currently assigned to its "          \
    "transactional id.")                                                                           \
  X(50, InvalidTransactionTimeout, false,                                                          \
    "The transaction timeout is larger than the maximum value allowed by the broker (as "          \
    "configured by transaction.max.timeout.ms).")                                                  \
  X(51, ConcurrentTransactions, false,                                                             \
    "The producer attempted to update a transaction while another concurrent operation on the "    \
    "same transaction was ongoing.")                                                               \
  X(52, TransactionCoordinatorFenced, false,                                                       \
    "Indicates that the transaction coordinator sending a WriteTxnMarker is no longer the "        \
    "current coordinator for a given producer.")                                                   \
  X(53, TransactionalIDAuthorizationFailed, false, "Transactional Id authorization failed.")       \
  X(54, SecurityDisabled, false, "Security features are disabled.")                                \
  X(55, OperationNotAttempted, false,                                                              \
    "The broker did not attempt to execute this operation. This may happen for batched RPCs "      \
    "where some operations in the batch failed, causing the broker to respond without trying the " \
    "rest.")                                                                                       \
  X(56, KafkaStorageError, true, "Disk error when trying to access log file on the disk.")         \
  X(57, LogDirNotFound, false,                                                                     \
    "The user-specified log directory is not found in the broker config.")                         \
  X(58, SaslAuthenticationFailed, false, "SASL Authentication failed.")                            \
  X(59, UnknownProducerID, false,                                                                  \
    "This exception is raised by the broker if it could not locate the producer metadata "         \
    "associated with the producerID in question. This could happen if, for instance, the "         \
    "producer's records were deleted because their retention time had elapsed. Once the last "     \
    "records of the producerID are removed, the producer's metadata is removed from the broker, "  \
    "and future appends by the producer will return this exception.")                              \
  X(60, ReassignmentInProgress, false, "A partition reassignment is in progress.")                 \
  X(61, DelegationTokenAuthDisabled, false, "Delegation Token feature is not enabled.")            \
  X(62, DelegationTokenNotFound, false, "Delegation Token is not found on server.")                \
  X(63, DelegationTokenOwnerMismatch, false, "Specified Principal is not valid Owner/Renewer.")    \
  X(64, DelegationTokenRequestNotAllowed, false,                                                   \
    "Delegation Token requests are not allowed on PLAINTEXT/1-way SSL channels and on delegation " \
    "token authenticated channels.")                                                               \
  X(65, DelegationTokenAuthorizationFailed, false, "Delegation Token authorization failed.")       \
  X(66, DelegationTokenExpired, false, "Delegation Token is expired.")                             \
  X(67, InvalidPrincipalType, false, "Supplied principalType is not supported.")                   \
  X(68, NonEmptyGroup, false, "The group is not empty.")                                           \
  X(69, GroupIDNotFound, false, "The group id does not exist.")                                    \
  X(70, FetchSessionIDNotFound, true, "The fetch session ID was not found.")                       \
  X(71, InvalidFetchSessionEpoch, true, "The fetch session epoch is invalid.")                     \
  X(72, ListenerNotFound, true,                                                                    \
    "There is no listener on the leader broker that matches the listener on which metadata "       \
    "request was processed.")                                                                      \
  X(73, TopicDeletionDisabled, false, "Topic deletion is disabled.")                               \
  X(74, FencedLeaderEpoch, true,                                                                   \
    "The leader epoch in the request is older than the epoch on the broker")                       \
  X(75, UnknownLeaderEpoch, true,                                                                  \
    "The leader epoch in the request is newer than the epoch on the broker")                       \
  X(76, UnsupportedCompressionType, false,                                                         \
    "The requesting client does not support the compression type of given partition.")             \
  X(77, StaleBrokerEpoch, false, "Broker epoch has changed")                                       \
  X(78, OffsetNotAvailable, true,                                                                  \
    "The leader high watermark has not caught up from a recent leader election so the offsets "    \
    "cannot be guaranteed to be monotonically increasing")                                         \
  X(79, MemberIDRequired, false,                                                                   \
    "The group member needs to have a valid member id before actually entering a consumer group")  \
  X(80, PreferredLeaderNotAvailable, true, "The preferred leader was not available")               \
  X(81, GroupMaxSizeReached, false, "The consumer group has reached its max size")                 \
  X(82, FencedInstanceID, false,                                                                   \
    "The broker rejected this static consumer since another consumer with the same "               \
    "group.instance.id has registered with a different member.id.")                                \
  X(83, EligibleLeadersNotAvailable, true, "Eligible topic partition leaders are not available")   \
  X(84, ElectionNotNeeded, true, "Leader election not needed for topic partition")                 \
  X(85, NoReassignmentInProgress, false, "No partition reassignment is in progress.")              \
  X(86, GroupSubscribedToTopic, false,                                                             \
    "Deleting offsets of a topic is forbidden while the consumer group is actively subscribed to " \
    "it.")                                                                                         \
  X(87, InvalidRecord, false,                                                                      \
    "This record has failed the validation on broker and hence will be rejected.")                 \
  X(88, UnstableOffsetCommit, true, "There are unstable offsets that need to be cleared.")         \
  X(89, ThrottlingQuotaExceeded, true, "The throttling quota has been exceeded.")                  \
  X(90, ProducerFenced, false,                                                                     \
    "There is a newer producer with the same transactionalId which fences the current one.")       \
  X(91, ResourceNotFound, false,                                                                   \
    "A request illegally referred to a resource that does not exist.")                             \
  X(92, DuplicateResource, false, "A request illegally referred to the same resource twice.")      \
  X(93, UnacceptableCredential, false,                                                             \
    "Requested credential would not meet criteria for acceptability.")                             \
  X(94, InconsistentVoterSet, false,                                                               \
    "Indicates that the either the sender or recipient of a voter-only request is not one of the " \
    "expected voters")                                                                             \
  X(95, InvalidUpdateVersion, false, "The given update version was invalid.")                      \
  X(96, FeatureUpdateFailed, false,                                                                \
    "Unable to update finalized features due to an unexpected server error.")                      \
  X(97, PrincipalDeserializationFailure, false,                                                    \
    "Request principal deserialization failed during forwarding. This indicates an internal "      \
    "error on the broker cluster security setup.")                                                 \
  X(98, SnapshotNotFound, false, "Requested snapshot was not found")                               \
  X(99, PositionOutOfRange, false,                                                                 \
    "Requested position is not greater than or equal to zero, and less than the size of the "      \
    "snapshot.")                                                                                   \
  X(100, UnknownTopicID, true, "This server does not host this topic ID.")                         \
  X(101, DuplicateBrokerRegistration, false, "This broker ID is already in use.")                  \
  X(102, BrokerIDNotRegistered, false, "The given broker ID was not registered.")                  \
  X(103, InconsistentTopicID, true,                                                                \
    "The log's topic ID did not match the topic ID in the request")                                \
  X(104, InconsistentClusterID, false,                                                             \
    "The clusterId in the request does not match that found on the server")                        \
  X(105, TransactionalIDNotFound, false, "The transactionalId could not be found")                 \
  X(106, FetchSessionTopicIDError, true,                                                           \
    "The fetch session encountered inconsistent topic ID usage")                                   \
  X(107, IneligibleReplica, false, "The new ISR contains at least one ineligible replica.")        \
  X(108, NewLeaderElected, false,                                                                  \
    "The AlterPartition request successfully updated the partition state but the leader has "      \
    "changed.")                                                                                    \
  X(109, OffsetMovedToTieredStorage, false, "The requested offset is moved to tiered storage.")    \
  X(110, FencedMemberEpoch, false,                                                                 \
    "The member epoch is fenced by the group coordinator. The member must abandon all its "        \
    "partitions and rejoin.")                                                                      \
  X(111, UnreleasedInstanceID, false,                                                              \
    "The instance ID is still used by another member in the consumer group. That member must "     \
    "leave first.")                                                                                \
  X(112, UnsupportedAssignor, false,                                                               \
    "The assignor or its version range is not supported by the consumer group.")                   \
  X(113, StaleMemberEpoch, false,                                                                  \
    "The member epoch is stale. The member must retry after receiving its updated member epoch "   \
    "via the ConsumerGroupHeartbeat API.")                                                         \
  X(114, MismatchedEndpointType, false, "The request was sent to an endpoint of the wrong type.")  \
  X(115, UnsupportedEndpointType, false, "This endpoint type is not supported yet.")               \
  X(116, UnknownControllerID, false, "This controller ID is not known")

// One accessor per code, e.g. kerr::NotCoordinator(): the very error value ErrorForCode(16)
// gives. The values live for the whole process.
#define ZOLVANE_KERR_DECLARE(code, name, retriable, description) const vt::core::Error& name();
// Turns each row into one declaration; the row for 16 becomes const vt::core::Error&
// NotCoordinator(); and its other columns are ignored here. The name column must therefore be a
// valid identifier that is unique within this namespace. The accessors return references to values
// in the table, so callers may keep the reference without copying.
ZOLVANE_KERR_CODES(ZOLVANE_KERR_DECLARE)
#undef ZOLVANE_KERR_DECLARE

// No error for 0; the record of a known code; UnknownServerError() for every other code.
vt::core::Error ErrorForCode(int16_t code);

// The record `err` is or wraps, or nullptr.
const Error* As(const vt::core::Error& err);

// True when `err` is, or wraps, a record whose Retriable is true.
bool IsRetriable(const vt::core::Error& err);

}  // namespace zolvane::kerr
