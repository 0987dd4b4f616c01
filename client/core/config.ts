/** The service's addresses and the version, fixed when the interface is built. */
export interface BuildConfig {
  apiOrigin: string;
  mediaOrigin: string;
  assetOrigin: string;
  webOrigin: string;
  version: string;
  /** File name of the Linux package under /downloads/ on the web origin; "" when none is served. */
  linuxPackage: string;
}

export const config: Readonly<BuildConfig> = Object.freeze({
  apiOrigin: __OSTREL_BUILD__.apiOrigin,
  mediaOrigin: __OSTREL_BUILD__.mediaOrigin,
  assetOrigin: __OSTREL_BUILD__.assetOrigin,
  webOrigin: __OSTREL_BUILD__.webOrigin,
  version: __OSTREL_BUILD__.version,
  linuxPackage: __OSTREL_BUILD__.linuxPackage,
});

export const API_ORIGIN = config.apiOrigin;
export const MEDIA_ORIGIN = config.mediaOrigin;
export const ASSET_ORIGIN = config.assetOrigin;
export const WEB_ORIGIN = config.webOrigin;
export const VERSION = config.version;
