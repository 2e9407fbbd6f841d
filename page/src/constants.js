export const DESIGN_WIDTH = 420;
export const DESIGN_HEIGHT = 760;
export const MIN_ZOOM = 0.5;
export const ZOOM_DEAD_BAND = 0.005;
export const CONNECTION_TICK_MS = 5000;
export const REFRESH_MS = 2000;
export const OFFLINE_NOTICE_MS = 15000;
export const NO_NETWORK_CLOSE_MS = 5000;
export const HEADER_HEIGHT = 48;
export const CHANNEL_PEER_SLOT = 2;
export const TAP_DELAY_MS = 280;

// Screens on which the frame re-reads the view state on a timer.
export const REFRESH_SCREENS = new Set(['GroupFeedOwner', 'GroupFeedMember', 'Chat', 'ChannelChat']);
