// The error codes of archive extraction. Each plain code is a sentinel, so callers test identity
// with Is(); codes with details wrap their cause and keep the code as the start of the text.
#pragma once

#include "base/error.h"

namespace pellomira::archive {

// Extraction engine.
inline const Error kErrFormatUnsupported = Error::Sentinel("archive_format_unsupported");
// ExtractVerifiedNestedProgress returns this for any digest that is not 64 characters long, not
// just an empty one; ExtractArchive itself accepts an empty digest. Like its neighbours it is
// inline, which gives one object across all translation units; a plain const would create one per
// source file and the identity test could fail.
inline const Error kErrDigestMissing = Error::Sentinel("archive_digest_missing");
// The accepted depths are 0 to 3, so -1 and 4 both give this error. The digest is checked first: a
// call with both wrong reports the missing digest.
inline const Error kErrNestedDepthInvalid = Error::Sentinel("archive_nested_depth_invalid");
// Decided with lstat, so a symbolic link counts as not regular whatever it points to; a directory
// gets it too.
inline const Error kErrSourceNotRegular = Error::Sentinel("archive_source_not_regular");
// Something is at the destination that does not carry the marker of this very archive. A matching
// finished result is no error: its path is returned.
inline const Error kErrDestinationExists = Error::Sentinel("archive_destination_exists");
// The volume signature taken before the extraction differs from the one taken after it, so the
// staged output may mix two states of the set.
inline const Error kErrVolumeChanged = Error::Sentinel("archive_volume_changed");
// An entry uses the name of the marker or of the publish intent, looked up in lower case.
// ExtractArchive tests for it only when a digest is given, as it writes no marker otherwise.
inline const Error kErrReservedPath = Error::Sentinel("archive_reserved_path");
inline const Error kErrUnsafePath = Error::Sentinel("archive_unsafe_path");
inline const Error kErrTooManyEntries = Error::Sentinel("archive_too_many_entries");
inline const Error kErrConflictingPath = Error::Sentinel("archive_duplicate_or_conflicting_path");
inline const Error kErrUncompressedLimit = Error::Sentinel("archive_uncompressed_limit");
inline const Error kErrTruncatedEntry = Error::Sentinel("archive_truncated_entry");
inline const Error kErrSpecialEntry = Error::Sentinel("archive_special_entry_rejected");
inline const Error kErrDirectoryWithData = Error::Sentinel("archive_directory_with_data");
inline const Error kErrCompressionRatio = Error::Sentinel("archive_compression_ratio_limit");
inline const Error kErrZipIntegrity = Error::Sentinel("archive_zip_integrity_failed");

// 7-Zip driver.
inline const Error kErr7ZipMissing = Error::Sentinel("archive_7zip_missing");
inline const Error kErr7ZipOutputLimit = Error::Sentinel("archive_7zip_output_limit");
inline const Error kErrInvalidListing = Error::Sentinel("archive_invalid_7zip_listing");
inline const Error kErrEncryptedUnsupported = Error::Sentinel("archive_encrypted_unsupported");
inline const Error kErrInvalidSourceSize = Error::Sentinel("archive_invalid_source_size");
inline const Error kErrVolumeSizeLimit = Error::Sentinel("archive_volume_size_limit");
inline const Error kErr7ZipStreamSizeMismatch =
    Error::Sentinel("archive_7zip_stream_size_mismatch");

// Volume sets.
inline const Error kErrVolumeNamingConflict = Error::Sentinel("archive_volume_naming_conflict");
inline const Error kErrVolumeCountLimit = Error::Sentinel("archive_volume_count_limit");
inline const Error kErrVolumeDuplicate = Error::Sentinel("archive_volume_duplicate");
inline const Error kErrVolumeSetInvalid = Error::Sentinel("archive_volume_set_invalid");
inline const Error kErrVolumeMissing = Error::Sentinel("archive_volume_missing");
inline const Error kErrVolumeInvalid = Error::Sentinel("archive_volume_invalid");

// Publishing, space checks and clean-up.
inline const Error kErrSourceChanged = Error::Sentinel("archive_source_changed");
// The needed bytes plus the reserve exceed the free space. An unknown free count does not give
// this error, and a failed disk query gives the wrapped archive_disk_check_failed text instead.
inline const Error kErrInsufficientDiskSpace = Error::Sentinel("archive_insufficient_disk_space");
inline const Error kErrPublishedDirectoryChanged =
    Error::Sentinel("archive_published_directory_changed");
inline const Error kErrNoPayloadFiles = Error::Sentinel("archive_no_payload_files");
inline const Error kErrInvalidDestination = Error::Sentinel("archive_invalid_destination");
inline const Error kErrPublishIntentInvalid = Error::Sentinel("archive_publish_intent_invalid");
inline const Error kErrStagingInvalid = Error::Sentinel("archive_staging_invalid");
inline const Error kErrPublishedFileMissing = Error::Sentinel("archive_published_file_missing");
inline const Error kErrPublishedFileChanged = Error::Sentinel("archive_published_file_changed");

// Nested archives.
inline const Error kErrNestedCountLimit = Error::Sentinel("archive_nested_count_limit");

// Queue.
inline const Error kErrQueueIdentityMissing = Error::Sentinel("archive_queue_identity_missing");
inline const Error kErrQueueInvalidFile = Error::Sentinel("archive_queue_invalid_file");
inline const Error kErrQueueInvalidRecord = Error::Sentinel("archive_queue_invalid_record");
inline const Error kErrQueueInvalidDepth = Error::Sentinel("archive_queue_invalid_depth");
inline const Error kErrQueueInvalidLayout = Error::Sentinel("archive_queue_invalid_layout");
inline const Error kErrQueueTooManyVolumes = Error::Sentinel("archive_queue_too_many_volumes");
inline const Error kErrQueueInvalidStatus = Error::Sentinel("archive_queue_invalid_status");
inline const Error kErrQueueInvalidSource = Error::Sentinel("archive_queue_invalid_source");
// A separate sentinel from kErrDigestMissing: Is() against one does not match the other, so a
// caller that handles both has to test both.
inline const Error kErrQueueDigestMissing = Error::Sentinel("archive_queue_digest_missing");
// Distinct from kErrSourceChanged, which the clean-up functions return; the two texts differ only
// by the queue prefix.
inline const Error kErrQueueSourceChanged = Error::Sentinel("archive_queue_source_changed");
inline const Error kErrQueuePolicyChanged = Error::Sentinel("archive_queue_policy_changed");
inline const Error kErrQueueJobNotFound = Error::Sentinel("archive_queue_job_not_found");
inline const Error kErrQueueNotFailed = Error::Sentinel("archive_queue_not_failed");
// Not the same identity as kErrQueueInvalidLayout, despite the similar text.
inline const Error kErrLayoutInvalid = Error::Sentinel("archive_layout_invalid");
inline const Error kErrCleanupStagingMissing = Error::Sentinel("archive_cleanup_staging_missing");
inline const Error kErrCleanupDestinationMissing =
    Error::Sentinel("archive_cleanup_destination_missing");
inline const Error kErrCleanupJournalUnavailable =
    Error::Sentinel("archive_cleanup_journal_unavailable");

}  // namespace pellomira::archive
