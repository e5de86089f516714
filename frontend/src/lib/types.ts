// The back end's records as the page reads them (snake_case fields, as sent).

export interface MessageView {
  id: string;
  group_id: string;
  sender_name: string;
  sender_peer_id: string;
  text: string;
  timestamp: number;
  time_str: string;
  is_own: boolean;
  media_cid: string;
  media_type: string;
  media_filename: string;
  media_size: number;
  media_width: number;
  media_height: number;
  media_available: boolean;
  media_on_disk: boolean;
  media_start_ready: boolean;
  thumb_cid: string;
  thumb_data_b64?: string;
  hls_manifest?: string;
  hls_init_cid?: string;
  hls_segment_cids?: string[];
  reply_to_id?: string;
  reshare_of_msg_id?: string;
}

export interface GroupListItem {
  id: string;
  name: string;
  description: string;
  message_count: number;
  total_size: number;
  is_current?: boolean;
  is_creator?: boolean;
  tags?: string[];
}

export interface DirectoryGroupView {
  id: string;
  name: string;
  description: string;
  creator_name: string;
  created_at: number;
  tags: string[];
  member_count: number;
  is_joined?: boolean;
  activity_score?: number;
}

export interface RemoteGroupPage {
  groups: DirectoryGroupView[];
  total: number;
  has_more: boolean;
  hubra_page_size?: number;
}

export interface ModerationInfo {
  like_count?: number;
  report_count: number;
  weighted_sum?: number;
  is_tombstoned: boolean;
  user_liked: boolean;
  user_reported: boolean;
  weighted_like_sum: number;
}

export interface PeerReputation {
  group_score: number;
  global_score: number;
  likes_received: number;
  reports_received: number;
  media_sent: number;
  days_active: number;
  is_new_user: boolean;
}

export interface PeerLookup {
  peer_id: string;
  display_name: string;
  global_score: number;
  is_connected: boolean;
}

export interface SharedFileView {
  cid: string;
  filename: string;
  mime_type: string;
  size: number;
  added_at: number;
  album_id: string;
  is_own: boolean;
  group_id: string;
}

export interface AlbumView {
  id: string;
  name: string;
  created_at: number;
}

export interface UploadProgress {
  upload_id: string;
  filename: string;
  mime_type?: string;
  bytes_sent?: number;
  bytes_total: number;
  pct?: number;
}

export interface MediaGroupRef {
  group_id: string;
  group_name: string;
  is_joined: boolean;
}

export interface MediaGroupCount {
  group_id: string;
  group_name: string;
  count: number;
}

export interface HealthEntry {
  replicas: number;
  includes_self: boolean;
}

export interface StorageBreakdown {
  total_bytes: number;
  total_files: number;
  total_groups: number;
  groups: { id: string; name: string; bytes: number; file_count: number }[];
}

export interface EndpointStatus {
  url: string;
  status: string;
  peer_id?: string;
}

export interface NetworkStatus {
  nat_status: string;
  direct_connections: number;
  relay_connections: number;
  hole_punch_attempted: boolean;
  hole_punch_success: boolean;
  hole_punch_failed: boolean;
  hole_punch_detail: string;
  relay_active: boolean;
  relay_reservation_only: boolean;
  relay_peer_circuits: number;
  ip_stack: string;
  upnp_status: string;
  upnp_detail: string;
  bootstrap_entries: EndpointStatus[];
  hubra_entries: EndpointStatus[];
  mdns_entries: EndpointStatus[];
  connected_peers?: number;
}

export interface NostrStatus {
  connected_relays: number;
  peers_discovered: number;
  relays: EndpointStatus[];
}

export interface NodeInfo {
  peer_id: string;
  peer_id_short: string;
  display_name: string;
  connected_peers: number;
  groups_count: number;
}

export interface PeerView {
  peer_id: string;
  short_id: string;
}

export interface UpdateCheck {
  current: string;
  latest: string;
  telegram_url: string;
  update_available: boolean;
  checked: boolean;
}

export interface MigrationResult {
  moved: number;
  skipped: number;
  errors: number;
}

export interface VessaStats {
  enabled: boolean;
  capacity_gb: number;
  used_bytes?: number;
  used_gb: number;
  fragments_count: number;
  hits_served_today: number;
  shard_prefixes: string[];
  coverage_label: string;
}

export interface VessaPeer {
  peer_id: string;
  shard_prefixes: string[];
  shard_bits: number;
  used_gb: number;
  capacity_gb: number;
}

export interface HubraStats {
  enabled: boolean;
  groups_pinned: number;
  messages_stored: number;
  media_count: number;
  storage_bytes: number;
}

export interface HubraNodeView {
  peer_id_short: string;
  api_url: string;
  storage_used_mb: number;
  messages_count: number;
  groups_count: number;
  media_count: number;
}

export interface HubraNetworkInfo {
  hubras: HubraNodeView[];
  total_hubras: number;
  discovered_hubras: number;
  total_storage_mb: number;
  total_messages: number;
  total_groups: number;
  total_media: number;
  total_clients: number;
}

export interface GroupReplication {
  replication: number;
  target: number;
  syncing: boolean;
  hubras_with_group: string[];
  has_hubras: boolean;
  total_known_hubras: number;
  queryable_hubras: number;
}

export interface BackupQueueItem {
  cid: string;
  filename: string;
  mime: string;
  size: number;
  group_name: string;
  replicas: number;
  in_flight: boolean;
  thumb?: string;
}

export interface StorageVolumeStatus {
  role: string;
  status: string;
  path: string;
  expected_volume_id?: string;
  previous_path?: string;
}

export interface ContentFilterStatus {
  csam_active: boolean;
  terrorism_active: boolean;
}

export interface PathInfo {
  custom_path: string;
  default_path: string;
  resolved_root?: string;
}
