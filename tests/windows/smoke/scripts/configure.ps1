Write-Output 'configuring $args[0] for $args[1]'
Write-Output '##VELMO-RESULT## siteId=site-$args[0]'
