// Shared by the message list and the build log: both keep following new
// content only while the reader stays near the bottom.

/** How close to the bottom (in pixels) still counts as following the reply. */
export const BOTTOM_THRESHOLD_PX = 100;
