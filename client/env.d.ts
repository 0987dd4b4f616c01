/** Build settings of the chosen profile, put in by the build (see vite.config.ts). */
declare const __OSTREL_BUILD__: {
  profile: string;
  apiOrigin: string;
  mediaOrigin: string;
  assetOrigin: string;
  webOrigin: string;
  version: string;
  linuxPackage: string;
};
